/* Pieces of the dms.conf reader shared by its two files: the key table's
 * application of one value, and the directory rule. */
#ifndef DMS_CONF_INTERNAL_H
#define DMS_CONF_INTERNAL_H
#include "vdlna_dms.h"

namespace dmsconf {

/* A line of 45 asterisks framing the reader's error messages. */
inline constexpr const char* kStars = "*********************************************";

/* Stores the value of key (NULL: no value, field unchanged). An unknown key
 * is only logged. 0, or -1 when the configuration must be refused. */
int apply_key(DmsOpenSettings* s, const char* key, const char* value);
/* True for the keys whose value is the rest of the line. */
bool takes_rest_of_line(const char* key);
/* Creates the directory named by the key's value, or checks that the
 * existing one is a directory. 0, or -1 after printing why. */
int make_directory(const char* key, const char* path);

}  // namespace dmsconf
#endif
