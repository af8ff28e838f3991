/* Action handlers of the X_MS_MediaReceiverRegistrar service (offered with
 * SupportXbox): IsAuthorized and IsValidated answer 1, RegisterDevice succeeds. */
#ifndef DMS_MRR_H
#define DMS_MRR_H
#include "vupnp.h"

#ifdef __cplusplus
extern "C" {
#endif

int mrr_is_authorized(VUPnPService* service, VUPnPAction* action);
int mrr_register_device(VUPnPService* service, VUPnPAction* action);
int mrr_is_validated(VUPnPService* service, VUPnPAction* action);

#ifdef __cplusplus
}
#endif
#endif
