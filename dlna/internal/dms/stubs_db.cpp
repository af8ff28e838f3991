/* Weak stand-ins so the library links before the owners' definitions land:
 * the artwork configuration reader and the directory database switches the
 * media database reads. The owners' strong definitions replace them. */
#include <stdint.h>

#include "pending_db.h"

extern "C" {
__attribute__((weak)) int artworkDB_config(sqlite3*) { return 1; }
__attribute__((weak)) int32_t sql_cds_tree = 1;
__attribute__((weak)) int32_t enable_mediaClassification = 0;
__attribute__((weak)) char* albumart_path = nullptr;
}
