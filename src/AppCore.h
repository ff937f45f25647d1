// Window-free logic of the application shell (update-file loading, the update
// run, the settings file). The GUI callbacks in main call these and show the
// outcome. Owned by the application; see the implementation for details.
#ifndef APPCORE_H
#define APPCORE_H
#endif
