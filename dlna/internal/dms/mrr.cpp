/* The X_MS_MediaReceiverRegistrar service: media receivers that need it ask
 * whether they are authorised and validated, and the answer is always yes;
 * access to content stays with the ContentDirectory's client authorisation. */
#include "mrr.h"

#include "dms_msg.h"

namespace {

/* IsAuthorized and IsValidated: read the DeviceID, answer Result 1. */
int answer_yes(VUPnPAction* action, const char* name)
{
    DMS_MSG("\n### %s(): ###\n\n", name);
    const char* device = nullptr;
    if (VUPnPAction_GetStringArgument(action, 0, &device) != 0) device = "";
    DMS_MSG("%s(): DeviceID=%s\n", name, device);
    int rc = VUPnPAction_SetInt32Argument(action, 1, 1) == 0 ? 0 : 501;
    DMS_MSG("%s(): end\n", name);
    return rc;
}

}  // namespace

extern "C" {

int mrr_is_authorized(VUPnPService*, VUPnPAction* action)
{
    return answer_yes(action, "mrr_is_authorized");
}

int mrr_is_validated(VUPnPService*, VUPnPAction* action)
{
    return answer_yes(action, "mrr_is_validated");
}

/* Nothing to register: RegistrationRespMsg stays unset (sent empty). */
int mrr_register_device(VUPnPService*, VUPnPAction*)
{
    DMS_MSG("\n### mrr_register_device(): ###\n\n");
    DMS_MSG("mrr_register_device(): end\n");
    return 0;
}

}  // extern "C"
