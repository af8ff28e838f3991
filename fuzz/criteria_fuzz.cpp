// Fuzz target: the SearchCriteria parser and the evaluation of what it
// accepts, on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CDS.h"
#include "CDS_criteria.h"
#include "dirdbase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static cds_object* object = [] {
        auto* o = static_cast<cds_object*>(calloc(1, sizeof(cds_object)));
        strcpy(o->mime_class, "object.item.audioItem.musicTrack");
        o->parent_id = 4;
        return o;
    }();
    std::string text(reinterpret_cast<const char*>(data), size);
    relExp* rels = nullptr;
    searchExp* nodes = nullptr;
    if (cds_parse_criteria(text.c_str(), &rels, &nodes) == 0) {
        evaluate_searchExp_list(object, nodes);
        get_searchExp_value(searchExp_root(nodes), "upnp:class");
    }
    free_searchExp_list(nodes);
    free_relExp_list(rels);
    return 0;
}
