// Container records on pages of their own: a record comes zeroed, also when
// its slot is taken again after a release; heap records are left to free().
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "dirdbase.h"
#include "dirdbase_pages.h"

namespace {

bool all_zero(const cds_object* obj)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(obj);
    for (size_t i = 0; i < sizeof *obj; i++)
        if (p[i]) return false;
    return true;
}

TEST(ContainerPages, RecordsComeZeroedAlsoWhenASlotIsTakenAgain)
{
    std::vector<cds_object*> records;
    for (int i = 0; i < 200; i++) {  // more than one block of slots
        cds_object* c = dirdb_container_record_create();
        ASSERT_NE(nullptr, c);
        ASSERT_TRUE(all_zero(c));
        memset(c, 0x5A, sizeof *c);  // every field written, the last byte too
        records.push_back(c);
    }
    for (cds_object* c : records)
        if (!dirdb_container_record_release(c)) free(c);  // its texts are no pointers now
    for (int i = 0; i < 200; i++) {
        cds_object* c = dirdb_container_record_create();
        ASSERT_NE(nullptr, c);
        EXPECT_TRUE(all_zero(c));
        records[i] = c;
    }
    for (cds_object* c : records) cds_object_destroy(c);
}

TEST(ContainerPages, AHeapRecordIsNotTakenForOne)
{
    cds_object* heap = cds_object_create();
    ASSERT_NE(nullptr, heap);
    EXPECT_EQ(0, dirdb_container_record_release(heap));
    free(heap);
    EXPECT_EQ(0, dirdb_container_record_release(nullptr));
}

}  // namespace
