/* Declarations that sources of the server take from one place: every
 * component has been built, none answers as a stand-in any more. */
#ifndef DMS_UNBUILT_H
#define DMS_UNBUILT_H
#include <stdint.h>

#include "dirdbase.h"
#include "dlna_stream.h"
#include "metadb.h"
#include "metadb_media.h"
#include "vupnp.h"

#endif
