// oslayer/security/Security.h: SIDs, security descriptors and the memory blocks they come in.

#include "oslayer/Memory.h"
#include "oslayer/security/Security.h"
#include "oslayer/security/SecurityDescriptors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace oslayer;

// The tests call the SID, memory and descriptor functions directly and check the return value, the
// last error and the bytes or fields left behind. The last error is shared state, so each check of
// it follows the call it belongs to, before another call can replace it. sidText turns a binary
// SID into text for comparison; it copies the converted string before releasing it with localFree,
// and returns a failure as text with its code, so that a mismatch shows the reason. The descriptor
// test builds on the memory functions and releases each block with the call of its own family.
std::string sidText(const void* sid)
{
    char* text = nullptr;
    if (!convertSidToStringSid(sid, text)) {
        return "<error " + std::to_string(getLastError()) + ">";
    }
    std::string result = text;
    localFree(text);
    return result;
}

TEST(Sids, StringFormsRoundTripThroughTheBinaryForm)
{
    // The last text is at both limits: 15 subauthorities, the most a SID can have, and 4294967295,
    // the largest 32-bit value.
    const std::vector<std::string> texts = {usersGroupSid, administratorsGroupSid, localSystemSid, currentUserSid(),
                                            "S-1-0-0", "S-1-5-21-4294967295-1-2-3-4-5-6-7-8-9-10-11-12-13"};
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        PSID sid = nullptr;
        ASSERT_TRUE(convertStringSidToSid(text.c_str(), sid));
        EXPECT_TRUE(isValidSid(sid));
        EXPECT_EQ(sidText(sid), text);
        EXPECT_EQ(localFree(sid), nullptr);
    }
    // The last part is the Unix user id, so a user with id 1000 gets a SID ending in -1000.
    EXPECT_EQ(currentUserSid(), "S-1-5-21-1520546742-2836411387-3170957216-" + std::to_string(::getuid()));
}

TEST(Sids, MalformedTextsAreInvalidSids)
{
    // The last two texts go one past each limit: 4294967296 does not fit in 32 bits, and the final
    // one has 16 subauthorities.
    for (const char* text : {"", "S-1-", "S-2-5-18", "S-1-5-x", "S-1-5--18", "S-1-5-18-", "S-1-5-4294967296",
                             "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"}) {
        SCOPED_TRACE(text);
        PSID sid = nullptr;
        EXPECT_FALSE(convertStringSidToSid(text, sid));
        EXPECT_EQ(getLastError(), ERROR_INVALID_SID);
    }
}

TEST(Sids, AllocatedSidsAreBinaryWindowsSidsFreedOnce)
{
    PSID users = nullptr;
    // The count of 2 means that only the first two subauthorities are used; the zeros after them
    // just fill the parameter list.
    ASSERT_TRUE(allocateAndInitializeSid(SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS,
                                         0, 0, 0, 0, 0, 0, users));
    const auto* bytes = static_cast<const unsigned char*>(users);
    // The layout is revision 1, count 2, six authority bytes with the highest first, then each
    // subauthority in four bytes with the lowest first. 0x21, 0x02 is 0x221, or 545, and the
    // length is 8 + 2 * 4 = 16.
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + getLengthSid(users)),
              (std::vector<unsigned char>{1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x21, 0x02, 0, 0}));
    EXPECT_EQ(sidText(users), "S-1-5-32-545");

    std::vector<unsigned char> copy(getLengthSid(users));
    // One byte short, 15 instead of 16, must already be refused.
    EXPECT_FALSE(copySid(static_cast<std::uint32_t>(copy.size() - 1), copy.data(), users));
    EXPECT_EQ(getLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_TRUE(copySid(static_cast<std::uint32_t>(copy.size()), copy.data(), users));
    EXPECT_TRUE(equalSid(copy.data(), users));

    // freeSid returns null on success and the pointer itself on failure, so the second call hands
    // the pointer back.
    EXPECT_EQ(freeSid(users), nullptr);
    EXPECT_EQ(freeSid(users), users);
    EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);
    PSID none = nullptr;
    EXPECT_FALSE(allocateAndInitializeSid(SECURITY_NT_AUTHORITY, 0, 0, 0, 0, 0, 0, 0, 0, 0, none));
    EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Memory, EachFamilyReleasesOnlyItsOwnLiveBlocks)
{
    // A baseline rather than zero, since other blocks may be live in this process. The final
    // comparison shows that the frees, refused ones included, left the count balanced.
    const std::size_t before = liveMemoryBlockCount();
    HLOCAL local = localAlloc(LPTR, 16);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(local)[15], 0);
    // The refused call must leave the block alive, which the successful localFree below confirms.
    EXPECT_EQ(globalFree(local), local) << "a local block is no global block";
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(localFree(local), nullptr);
    EXPECT_EQ(localFree(local), local);
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);

    void* heapBlock = heapAlloc(getProcessHeap(), HEAP_ZERO_MEMORY, 8);
    ASSERT_NE(heapBlock, nullptr);
    EXPECT_TRUE(heapFree(getProcessHeap(), 0, heapBlock));
    // A repeated heapFree reports ERROR_INVALID_PARAMETER, where localFree reports
    // ERROR_INVALID_HANDLE.
    EXPECT_FALSE(heapFree(getProcessHeap(), 0, heapBlock));
    EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(liveMemoryBlockCount(), before);
}

TEST(Memory, GlobalUnlockCountsLocksAsWindowsDoes)
{
    HGLOBAL block = globalAlloc(GMEM_MOVEABLE, 32);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(globalUnlock(block), 0);
    EXPECT_EQ(getLastError(), ERROR_NOT_LOCKED);
    ASSERT_NE(globalLock(block), nullptr);
    ASSERT_NE(globalLock(block), nullptr);
    // Two locks are held, so the first unlock leaves one and returns nonzero.
    EXPECT_EQ(globalUnlock(block), 1);
    // A return of 0 means either that the last lock is gone or that the call failed, and only the
    // last error tells them apart. Planting another error first proves that the unlock resets it
    // to ERROR_SUCCESS.
    setLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(globalUnlock(block), 0);
    EXPECT_EQ(getLastError(), ERROR_SUCCESS);
    EXPECT_EQ(globalFree(block), nullptr);
    EXPECT_EQ(globalUnlock(block), 0);
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
}

TEST(SecurityDescriptors, AnInitialisedAbsoluteDescriptorTakesANullAccessListAsWindowsBuildsIt)
{
    // GMEM_ZEROINIT makes the revision field 0, which is why setting a list before initialisation
    // fails with ERROR_UNKNOWN_REVISION.
    HGLOBAL block = globalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, SECURITY_DESCRIPTOR_MIN_LENGTH);
    void* memory = globalLock(block);
    ASSERT_NE(memory, nullptr);
    auto* descriptor = static_cast<SecurityDescriptor*>(memory);

    // Not initialised yet: no descriptor to set a list on.
    EXPECT_FALSE(setSecurityDescriptorDacl(memory, true, nullptr, false));
    EXPECT_EQ(getLastError(), ERROR_UNKNOWN_REVISION);
    EXPECT_FALSE(initializeSecurityDescriptor(memory, 2));
    EXPECT_EQ(getLastError(), ERROR_UNKNOWN_REVISION);

    ASSERT_TRUE(initializeSecurityDescriptor(memory, SECURITY_DESCRIPTOR_REVISION));
    EXPECT_EQ(descriptor->revision, 1);
    EXPECT_EQ(descriptor->control, 0);
    ASSERT_TRUE(setSecurityDescriptorDacl(memory, true, nullptr, false));
    EXPECT_EQ(descriptor->control, SE_DACL_PRESENT) << "present and null: everyone may do everything";
    EXPECT_EQ(descriptor->dacl, nullptr);
    // The descriptor stores this pointer and not a copy, so a list must outlive the descriptor
    // that refers to it.
    char list[8] = {};
    ASSERT_TRUE(setSecurityDescriptorDacl(memory, true, list, true));
    EXPECT_EQ(descriptor->control, SE_DACL_PRESENT | SE_DACL_DEFAULTED);
    EXPECT_EQ(descriptor->dacl, list);
    // With present set to false, the list and the defaulted flag passed along are ignored, and the
    // earlier ones are cleared.
    ASSERT_TRUE(setSecurityDescriptorDacl(memory, false, list, true));
    EXPECT_EQ(descriptor->control, 0) << "an absent list is neither present nor defaulted";
    EXPECT_EQ(descriptor->dacl, nullptr);

    // A self-relative descriptor holds offsets instead of pointers, so it cannot take a list by
    // address.
    descriptor->control = SE_SELF_RELATIVE;
    EXPECT_FALSE(setSecurityDescriptorDacl(memory, true, nullptr, false));
    EXPECT_EQ(getLastError(), ERROR_INVALID_SECURITY_DESCR);
    EXPECT_EQ(globalUnlock(block), 0);
    EXPECT_EQ(globalFree(block), nullptr);

    // Memory that cannot hold a descriptor is refused, never overrun: a block of the size a 32-bit
    // descriptor takes, and no memory at all.
    HLOCAL small = localAlloc(LPTR, 20);
    EXPECT_FALSE(initializeSecurityDescriptor(small, SECURITY_DESCRIPTOR_REVISION));
    EXPECT_EQ(getLastError(), ERROR_NOACCESS);
    EXPECT_EQ(localFree(small), nullptr);
    EXPECT_FALSE(initializeSecurityDescriptor(nullptr, SECURITY_DESCRIPTOR_REVISION));
    EXPECT_EQ(getLastError(), ERROR_NOACCESS);
    // Null is refused as ERROR_NOACCESS, before any revision could be read from it.
    EXPECT_FALSE(setSecurityDescriptorDacl(nullptr, true, nullptr, false));
    EXPECT_EQ(getLastError(), ERROR_NOACCESS);
}

} // namespace
