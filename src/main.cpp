#ifndef ZQ_GUI_LIBRARY
int main() { return 0; }
#endif
