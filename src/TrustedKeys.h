// Where the keys trusted to sign update files are installed, and loading
// them. The key files themselves are read by Signature.
//
// The user's folder is the keys/ folder of the user's configuration folder
// ($XDG_CONFIG_HOME/update_tool/keys/, by default ~/.config/update_tool/keys/;
// %APPDATA%\update_tool\keys\ on Windows); the system's is
// /etc/update_tool/keys/ (%PROGRAMDATA%\update_tool\keys\ on Windows). The
// program's own folder is never one of them: whoever can drop a file beside a
// portable copy could otherwise make it trust any file.
#ifndef TRUSTEDKEYS_H
#define TRUSTEDKEYS_H

#include <string>
#include <vector>

#include "Signature.h"

// The environment variable that names another system key folder. Meant for
// tests and for packagers whose system keeps its configuration elsewhere.
const char SystemKeysDirVariable[] = "ZQ_SYSTEM_KEYS_DIR";

// The user's key folder, ending in a separator; empty when no home is known.
std::string trusted_keys_user_folder();

// The system's key folder, ending in a separator: $ZQ_SYSTEM_KEYS_DIR when set
// and not empty, else the platform's. Empty on Windows without %PROGRAMDATA%.
std::string trusted_keys_system_folder();

// The trusted keys: every "*.pem" of the user's and of the system's folder,
// then `extraFiles` (given on the command line). False with *why naming the
// first key file or folder that cannot be read; see sig_load_keys.
bool trusted_keys_load(const std::vector<std::string>& extraFiles, std::vector<SigPublicKey>* keys,
                       std::string* why);

#endif
