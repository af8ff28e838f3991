/* Weak stand-in so the library links before the owner's definition lands:
 * the artwork configuration reader. The owner's strong definition replaces
 * it. */
#include "pending_db.h"

extern "C" {
__attribute__((weak)) int artworkDB_config(sqlite3*) { return 1; }
}
