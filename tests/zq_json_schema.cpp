// Prints zq_update's JSON schema as the program holds it, "KIND FIELD TYPE"
// a line, for the test that reads every document against it.
#include <cstdio>

#include "CliSchema.h"

int main()
{
    fputs(cli_json_schema_text().c_str(), stdout);
    return 0;
}
