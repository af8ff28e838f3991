/* The parsed form of a ContentDirectory SearchCriteria text: the relational
 * expressions in criteria order and the expression nodes (leaves first, then
 * the logical nodes, the last of which is the root). */
#ifndef DMS_CDS_CRITERIA_H
#define DMS_CDS_CRITERIA_H
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Limits of the parser: longer criteria, more nodes or deeper groups are
 * refused as malformed (708). */
#define CDS_CRITERIA_MAX_LEN 32768u
#define CDS_CRITERIA_MAX_NODES 1024
#define CDS_CRITERIA_MAX_DEPTH 64

typedef struct relExp {
    char* property;        /* owned, e.g. "upnp:class" */
    const char* op;        /* one of the operator words (static) */
    char* property_value;  /* owned, quotes removed and escapes resolved */
    const char* start_p;   /* first character of the property in the criteria */
    const char* end_p;     /* last character of the value in the criteria */
    struct relExp* next;
} relExp;

typedef struct searchExp {
    int32_t index;          /* leaves from 1 in criteria order, then logical nodes */
    uint8_t logical;        /* 1 logical node, 0 leaf */
    relExp* rel;            /* leaf: its expression */
    const char* op;         /* logical node: "and" or "or" */
    int32_t left, right;    /* logical node: operand node numbers */
    const char* start_p;
    const char* end_p;
    struct searchExp* lnode; /* operand nodes themselves */
    struct searchExp* rnode;
    struct searchExp* next;
    struct searchExp* prev;
} searchExp;

/* Parses the criteria; 0 when it is well formed, else 708. Either list may
 * be NULL when not wanted; on failure nothing is returned. */
int cds_parse_criteria(const char* criteria, relExp** rels, searchExp** nodes);

relExp* create_relExp_list(const char* criteria);
void free_relExp_list(relExp* list);
/* Builds the nodes over the expressions of create_relExp_list(criteria). */
searchExp* create_searchExp_list(const char* criteria, relExp* rels);
void free_searchExp_list(searchExp* list);

/* The root node of a list (its last node), or NULL. */
searchExp* searchExp_root(searchExp* list);
/* Value of the first leaf (depth first from node, left operand first) whose
 * property equals the name, or NULL. */
const char* get_searchExp_value(searchExp* node, const char* property);

#ifdef __cplusplus
}
#endif
#endif
