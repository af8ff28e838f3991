// Weak stand-ins for functions of other components that the tag step calls;
// the owners' definitions replace them at link time.
#include "pending_profiles.h"

extern "C" __attribute__((weak)) void metaDB_addMp3Media(struct sqlite3*, const char*, const char*,
                                                         const char*, const char*, const char*,
                                                         const char*, const char*, const char*)
{
}

