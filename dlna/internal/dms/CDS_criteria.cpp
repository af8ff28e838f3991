/* SearchCriteria parsing: a bounded, quote-aware tokenizer and a
 * recursive-descent parser of the ContentDirectory grammar ("and" binds
 * tighter than "or", parentheses group). Malformed criteria give 708. */
#include "CDS_criteria.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The op pointers of the parsed expressions point at these literals, so they outlive the parser
// and are not freed. Matching is on the whole text and case-sensitive, so the order of the entries
// does not matter.
const char* const kRelOps[] = {"=", "!=", "<", "<=", ">", ">=", "contains", "doesNotContain",
                               "derivedfrom", "exists"};

// The range 9 to 13 runs from tab through line feed to carriage return.
bool is_blank(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Word covers property names, "and" and "or", the spelled-out operators and bare boolean values;
// the parser tells them apart by text and position.
enum class Tok { LParen, RParen, Word, Quoted, OpSym, End };

// start and last point into the caller's criteria, last being inclusive. For a quoted value they
// span the quotes too, while text holds only the unescaped content.
struct Token {
    Tok kind;
    const char* start;  // first character in the criteria
    const char* last;   // last character in the criteria
    std::string text;   // word, operator or unescaped value
};

// Works on the caller's text without copying it. p_ is the first unread character, and nothing at
// or beyond end_ is read.
class Tokenizer {
public:
    Tokenizer(const char* text, size_t len) : end_(text + len), p_(text) {}

    // false on a malformed token (lone quote, lone "!").
    bool next(Token* t) {
        while (p_ < end_ && is_blank(*p_)) p_++;
        t->text.clear();
        t->start = p_;
        // Reaching the end is a success, and further calls give End again.
        if (p_ >= end_) { t->kind = Tok::End; t->last = p_; return true; }
        char c = *p_;
        if (c == '(' || c == ')') {
            t->kind = c == '(' ? Tok::LParen : Tok::RParen;
            t->last = p_++;
            return true;
        }
        // Must come before the word branch: the entity form of a quote starts with an ampersand,
        // which would otherwise be taken as the start of a word.
        if (quote_len(p_)) return quoted(t);
        if (c == '=' || c == '!' || c == '<' || c == '>') return opsym(t);
        t->kind = Tok::Word;
        // The tests above guarantee at least one character here, so a word is not empty. Words
        // also end at operator signs and quotes, so dc:title="x" splits into word, operator and
        // quoted value without blanks.
        while (p_ < end_ && !is_blank(*p_) && *p_ != '(' && *p_ != ')' && !quote_len(p_) &&
               !strchr("=!<>", *p_))
            t->text.push_back(*p_++);
        t->last = p_ - 1;
        return true;
    }

private:
    // Length of a quote at p: 1 for '"', 6 for "&quot;", else 0.
    size_t quote_len(const char* p) const {
        // Reads *p without a bounds check, so callers must first make sure that p is before end_.
        if (*p == '"') return 1;
        if (end_ - p >= 6 && memcmp(p, "&quot;", 6) == 0) return 6;
        return 0;
    }

    // Entered with p_ on the opening quote. Either form of quote closes the value, whichever form
    // opened it.
    bool quoted(Token* t) {
        t->kind = Tok::Quoted;
        p_ += quote_len(p_);
        while (p_ < end_) {
            // A backslash before a quote yields a plain quote, consuming 2 characters or 7 with
            // the entity form; a doubled backslash yields one. Before anything else, or at the
            // very end, the backslash is kept as an ordinary character.
            if (*p_ == '\\' && p_ + 1 < end_) {
                size_t q = quote_len(p_ + 1);
                if (q) { t->text.push_back('"'); p_ += 1 + q; continue; }
                if (p_[1] == '\\') { t->text.push_back('\\'); p_ += 2; continue; }
            }
            size_t q = quote_len(p_);
            if (q) { t->last = p_ + q - 1; p_ += q; return true; }
            t->text.push_back(*p_++);
        }
        return false;  // no closing quote
    }

    bool opsym(Token* t) {
        t->kind = Tok::OpSym;
        char c = *p_++;
        t->text.push_back(c);
        // Takes a following "=" after any sign, giving "<=" or "!=". A text such as "==" passes
        // here as well, but rel_op then refuses it because it is not in kRelOps.
        if (p_ < end_ && *p_ == '=') t->text.push_back(*p_++);
        else if (c == '!') return false;
        t->last = p_ - 1;
        return true;
    }

    const char* end_;
    const char* p_;
};

// Operands are held as indexes, not pointers, because the vector may move its elements as it
// grows.
struct ParsedNode {
    bool logical;
    int rel;          // leaf: index into rels
    const char* op;   // logical: "and"/"or"
    int left, right;  // logical: indexes into nodes
    const char* start;
    const char* last;
};

struct ParsedRel {
    std::string property, value;
    const char* op;
    const char* start;
    const char* last;
};

// Recursive descent with one token of lookahead in cur_. Each parse function starts with cur_ on
// its first token, leaves it on the first token after its part, and returns a node index or -1 for
// failure.
class Parser {
public:
    Parser(const char* text, size_t len) : tok_(text, len) {}

    bool parse() {
        if (!advance()) return false;
        int root = parse_or(0);
        // Anything left after the root expression, such as a surplus closing parenthesis, makes
        // the criteria malformed. Empty criteria fail earlier, in parse_rel, which needs a word.
        return root >= 0 && cur_.kind == Tok::End;
    }

    std::vector<ParsedRel> rels;
    std::vector<ParsedNode> nodes;  // creation order: every operand before its node

private:
    bool advance() { return tok_.next(&cur_); }
    bool at_word(const char* w) const { return cur_.kind == Tok::Word && cur_.text == w; }

    int add(ParsedNode n) {
        // Leaves and logical nodes share the limit. As n leaves need n - 1 logical nodes, 512
        // leaves (1023 nodes) fit in 1024 and 513 do not.
        if ((int)nodes.size() >= CDS_CRITERIA_MAX_NODES) return -1;
        nodes.push_back(n);
        return (int)nodes.size() - 1;
    }

    int join(const char* op, int l, int r) {
        return add({true, -1, op, l, r, nodes[l].start, nodes[r].last});
    }

    // Handles the weaker operator, so each of its operands is a whole "and" chain. For a or b and
    // c the nodes are a=0, b=1, c=2, and(1,2)=3, or(0,3)=4. Chains group from the left and are
    // built by a loop, so their length does not deepen the recursion.
    int parse_or(int depth) {
        int left = parse_and(depth);
        while (left >= 0 && at_word("or")) {
            if (!advance()) return -1;
            int right = parse_and(depth);
            if (right < 0) return -1;
            left = join("or", left, right);
        }
        return left;
    }

    int parse_and(int depth) {
        int left = parse_primary(depth);
        while (left >= 0 && at_word("and")) {
            if (!advance()) return -1;
            int right = parse_primary(depth);
            if (right < 0) return -1;
            left = join("and", left, right);
        }
        return left;
    }

    int parse_primary(int depth) {
        if (cur_.kind == Tok::LParen) {
            // depth counts open parentheses and so bounds the recursion: 64 nested groups pass,
            // the 65th fails. A group adds no node of its own; its inner node is returned.
            if (depth >= CDS_CRITERIA_MAX_DEPTH || !advance()) return -1;
            int inner = parse_or(depth + 1);
            if (inner < 0 || cur_.kind != Tok::RParen || !advance()) return -1;
            return inner;
        }
        return parse_rel();
    }

    // Returns the pointer from kRelOps, not the token's text, which the next advance overwrites. A
    // quoted operator is refused by its kind.
    static const char* rel_op(const Token& t) {
        if (t.kind != Tok::OpSym && t.kind != Tok::Word) return nullptr;
        for (const char* op : kRelOps)
            if (t.text == op) return op;
        return nullptr;
    }

    int parse_rel() {
        if (cur_.kind != Tok::Word || at_word("and") || at_word("or")) return -1;
        ParsedRel r;
        r.property = cur_.text;
        r.start = cur_.start;
        if (!advance()) return -1;
        r.op = rel_op(cur_);
        if (!r.op || !advance()) return -1;
        bool exists = strcmp(r.op, "exists") == 0;
        // "exists" takes a bare boolean word, every other operator a quoted value.
        if (cur_.kind != (exists ? Tok::Word : Tok::Quoted)) return -1;
        // Has to be copied before the next advance, which reuses cur_.
        r.value = cur_.text;
        r.last = cur_.last;
        if (!advance()) return -1;
        rels.push_back(r);
        return add({false, (int)rels.size() - 1, nullptr, -1, -1, r.start, r.last});
    }

    Tokenizer tok_;
    Token cur_{};
};

// Allocated with malloc because free_relExp_list releases it with free.
char* dup_text(const std::string& s) {
    char* p = static_cast<char*>(malloc(s.size() + 1));
    if (p) memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Each entry is zeroed and linked into the list before its strings are duplicated, so on failure
// free_relExp_list also releases the half-filled one.
relExp* build_rels(const std::vector<ParsedRel>& in, std::vector<relExp*>* out) {
    relExp* head = nullptr;
    relExp** tail = &head;
    for (const ParsedRel& r : in) {
        relExp* e = static_cast<relExp*>(calloc(1, sizeof(relExp)));
        if (!e) { free_relExp_list(head); return nullptr; }
        *tail = e;
        tail = &e->next;
        e->property = dup_text(r.property);
        e->property_value = dup_text(r.value);
        e->op = r.op;
        e->start_p = r.start;
        e->end_p = r.last;
        if (!e->property || !e->property_value) { free_relExp_list(head); return nullptr; }
        out->push_back(e);
    }
    return head;
}

// Leaves first (numbered from 1 in criteria order), then the logical nodes in
// creation order, so the last node is the root.
searchExp* build_nodes(const Parser& p, const std::vector<relExp*>& rels) {
    const size_t n = p.nodes.size();
    std::vector<searchExp*> made(n, nullptr);
    std::vector<size_t> order;
    // Two passes give the numbering. For (a and b) or c the creation order is a, b, and, c, or;
    // the list becomes a=1, b=2, c=3, and=4, or=5, with the root holding left 4 and right 3.
    for (size_t i = 0; i < n; i++)
        if (!p.nodes[i].logical) order.push_back(i);
    for (size_t i = 0; i < n; i++)
        if (p.nodes[i].logical) order.push_back(i);
    // All nodes are created and numbered before any is linked, so the second loop can take operand
    // pointers and indexes from made.
    for (size_t k = 0; k < n; k++) {
        searchExp* e = static_cast<searchExp*>(calloc(1, sizeof(searchExp)));
        if (!e) {
            for (searchExp* m : made) free(m);
            return nullptr;
        }
        made[order[k]] = e;
        e->index = (int32_t)k + 1;
    }
    searchExp* prev = nullptr;
    for (size_t k = 0; k < n; k++) {
        const ParsedNode& pn = p.nodes[order[k]];
        searchExp* e = made[order[k]];
        e->logical = pn.logical;
        e->start_p = pn.start;
        e->end_p = pn.last;
        if (pn.logical) {
            e->op = pn.op;
            e->lnode = made[pn.left];
            e->rnode = made[pn.right];
            e->left = e->lnode->index;
            e->right = e->rnode->index;
        } else {
            // Borrowed, not copied: free_searchExp_list leaves it alone, and the expression list
            // must outlive the nodes that use it.
            e->rel = rels[pn.rel];
            e->left = e->right = -1;
        }
        e->prev = prev;
        if (prev) prev->next = e;
        prev = e;
    }
    return n ? made[order[0]] : nullptr;
}

bool parse_text(const char* criteria, Parser** out) {
    if (!criteria) return false;
    // The scan stops one character past the limit, so an overlong text is refused without
    // measuring it all: 32768 characters pass, 32769 do not. On success the caller owns the
    // Parser.
    size_t len = strnlen(criteria, CDS_CRITERIA_MAX_LEN + 1);
    if (len > CDS_CRITERIA_MAX_LEN) return false;
    Parser* p = new Parser(criteria, len);
    if (!p->parse()) { delete p; return false; }
    *out = p;
    return true;
}

}  // namespace

extern "C" int cds_parse_criteria(const char* criteria, relExp** rels_out, searchExp** nodes_out) {
    if (rels_out) *rels_out = nullptr;
    if (nodes_out) *nodes_out = nullptr;
    Parser* p = nullptr;
    if (!parse_text(criteria, &p)) return 708;
    std::vector<relExp*> rels;
    relExp* head = build_rels(p->rels, &rels);
    searchExp* nodes = head ? build_nodes(*p, rels) : nullptr;
    // The results do not depend on the parser: strings were duplicated and operators are static.
    // start_p and end_p, however, point into the caller's criteria and are valid only as long as
    // that text.
    delete p;
    if (!nodes) {
        free_relExp_list(head);
        return 708;
    }
    if (nodes_out) *nodes_out = nodes;
    else free_searchExp_list(nodes);
    if (rels_out) *rels_out = head;
    else free_relExp_list(head);
    return 0;
}

extern "C" relExp* create_relExp_list(const char* criteria) {
    relExp* rels = nullptr;
    cds_parse_criteria(criteria, &rels, nullptr);
    return rels;
}

extern "C" void free_relExp_list(relExp* list) {
    while (list) {
        relExp* next = list->next;
        free(list->property);
        free(list->property_value);
        free(list);
        list = next;
    }
}

extern "C" searchExp* create_searchExp_list(const char* criteria, relExp* rels) {
    Parser* p = nullptr;
    if (!rels || !parse_text(criteria, &p)) return nullptr;
    std::vector<relExp*> given;
    for (relExp* r = rels; r; r = r->next) given.push_back(r);
    // Leaves are matched to the given expressions by position alone, so the criteria must be the
    // text the list was made from. The size check keeps build_nodes from indexing past a shorter
    // list.
    searchExp* nodes = given.size() == p->rels.size() ? build_nodes(*p, given) : nullptr;
    delete p;
    return nodes;
}

extern "C" void free_searchExp_list(searchExp* list) {
    while (list) {
        searchExp* next = list->next;
        free(list);
        list = next;
    }
}

extern "C" searchExp* searchExp_root(searchExp* list) {
    while (list && list->next) list = list->next;
    return list;
}

extern "C" const char* get_searchExp_value(searchExp* node, const char* property) {
    if (!node || !property) return nullptr;
    // Depth first with an explicit stack: a long "or" chain is a deep tree.
    std::vector<searchExp*> stack{node};
    while (!stack.empty()) {
        searchExp* n = stack.back();
        stack.pop_back();
        if (!n) continue;
        if (!n->logical) {
            // Neither the operator nor the surrounding "and"/"or" is considered. The returned text
            // still belongs to the expression, so it is valid only until that list is freed.
            if (n->rel && strcmp(n->rel->property, property) == 0) return n->rel->property_value;
            continue;
        }
        // The right operand goes on first, so that the left one is popped and searched first.
        stack.push_back(n->rnode);
        stack.push_back(n->lnode);
    }
    return nullptr;
}
