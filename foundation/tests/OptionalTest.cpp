// foundation/Optional.h and foundation/ValueFormatting.h: optional values and their formatting.

#include "foundation/Optional.h"
#include "foundation/ValueFormatting.h"

#include <QString>
#include <QVariant>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>

using holvex::fundamentals::BadOptionalAccess;
using holvex::fundamentals::Optional;

namespace {

/// Counts live instances, so a leaked or twice-destroyed value shows.
struct Tracked {
    static inline int alive = 0;
    std::string text;

    explicit Tracked(std::string value) : text(std::move(value)) { ++alive; }
    Tracked(const Tracked& other) : text(other.text) { ++alive; }
    Tracked(Tracked&& other) noexcept : text(std::move(other.text)) { ++alive; }
    Tracked& operator=(const Tracked&) = default;
    Tracked& operator=(Tracked&&) = default;
    ~Tracked() { --alive; }
};

class OptionalLifetime : public ::testing::Test {
protected:
    void SetUp() override { Tracked::alive = 0; }
    void TearDown() override { EXPECT_EQ(Tracked::alive, 0); }
};

struct FormatCase {
    const char* format;
    Optional<std::string> value;
    const char* expected;
};

} // namespace

TEST(OptionalFormatter, WritesEachModeForHeldAndEmptyValues)
{
    const Optional<std::string> empty;
    const Optional<std::string> held(std::string("abc"));
    const FormatCase cases[] = {
        {"{}", empty, "<NULL>"},
        {"{}", held, "abc"},
        {"{:`none`}", empty, "none"},
        {"{:`none`}", held, "abc"},
        {"{:``}", empty, ""},
        {"{:`a b:c`}", empty, "a b:c"},
        {"{:v}", empty, "false"},
        {"{:v}", held, "true"},
        {"[{:`-`}|{}|{:v}]", empty, "[-|<NULL>|false]"},
    };
    for (const FormatCase& sample : cases) {
        EXPECT_EQ(fmt::format(fmt::runtime(sample.format), sample.value, sample.value, sample.value), sample.expected)
            << sample.format;
    }
}

TEST(OptionalFormatter, FormatsTheHeldValueWithItsOwnFormatter)
{
    EXPECT_EQ(fmt::format("{}", Optional<int>(-42)), "-42");
    EXPECT_EQ(fmt::format("{}", Optional<bool>(false)), "false");
    EXPECT_EQ(fmt::format("{:v}", Optional<bool>(false)), "true");
    EXPECT_EQ(fmt::format("{:`missing`}", Optional<QString>(QString::fromUtf8("\xC3\xA9t\xC3\xA9"))), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(fmt::format("{:`missing`}", Optional<QString>()), "missing");
    // Checked while compiling: the field options are parsed in a constant expression.
    EXPECT_EQ(fmt::format(FMT_STRING("{:`none`} {:v}"), Optional<int>(), Optional<int>(1)), "none true");
}

TEST(OptionalFormatter, RefusesBadFieldOptionsWithTheirTexts)
{
    const Optional<std::string> empty;
    const struct {
        const char* format;
        const char* error;
    } cases[] = {
        {"{:`none}", "No closing delimiter when formatting Optional<T>"},
        {"{:`none", "No closing delimiter when formatting Optional<T>"},
        {"{:x}", "Unknown format specifier."},
        {"{:>5}", "Unknown format specifier."},
    };
    for (const auto& sample : cases) {
        try {
            (void)fmt::format(fmt::runtime(sample.format), empty);
            ADD_FAILURE() << sample.format << " was accepted";
        } catch (const fmt::format_error& error) {
            EXPECT_STREQ(error.what(), sample.error) << sample.format;
        }
    }
    // Parsing stops after the mode, so text left in the field is the message formatter's error.
    EXPECT_THROW((void)fmt::format(fmt::runtime("{:vx}"), empty), fmt::format_error);
    EXPECT_THROW((void)fmt::format(fmt::runtime("{:`a`b}"), empty), fmt::format_error);
}

TEST_F(OptionalLifetime, MoveAssignmentEmptiesTheSource)
{
    Optional<Tracked> source(Tracked("first"));
    Optional<Tracked> emptyTarget;
    emptyTarget = std::move(source);
    EXPECT_FALSE(source.hasValue());
    ASSERT_TRUE(emptyTarget.hasValue());
    EXPECT_EQ(emptyTarget.value().text, "first");
    EXPECT_EQ(Tracked::alive, 1);

    Optional<Tracked> engagedTarget(Tracked("old"));
    Optional<Tracked> second(Tracked("second"));
    engagedTarget = std::move(second);
    EXPECT_FALSE(second.hasValue());
    EXPECT_EQ(engagedTarget.value().text, "second");

    Optional<Tracked> empty;
    engagedTarget = std::move(empty);
    EXPECT_FALSE(engagedTarget.hasValue());
    EXPECT_EQ(Tracked::alive, 1); // only emptyTarget's value is left

    // Through a second name, as a self-assignment mostly comes.
    Optional<Tracked>& sameTarget = emptyTarget;
    emptyTarget = std::move(sameTarget);
    EXPECT_EQ(emptyTarget.value().text, "first");
}

TEST_F(OptionalLifetime, CopiesKeepTheSourceAndResetDestroysOnce)
{
    Optional<Tracked> source(Tracked("value"));
    Optional<Tracked> copied(source);
    Optional<Tracked> assigned;
    assigned = source;
    EXPECT_EQ(source.value().text, "value");
    EXPECT_EQ(copied.value().text, "value");
    EXPECT_EQ(assigned.value().text, "value");
    EXPECT_EQ(Tracked::alive, 3);

    assigned = Optional<Tracked>();
    EXPECT_FALSE(assigned.hasValue());
    copied.reset();
    copied.reset();
    EXPECT_FALSE(copied.hasValue());
    EXPECT_EQ(Tracked::alive, 1);

    Optional<Tracked> moved(std::move(source));
    EXPECT_FALSE(source.hasValue());
    EXPECT_EQ(moved.value().text, "value");
}

TEST(Optional, ValueOfAnEmptyOptionalThrowsBadOptionalAccess)
{
    const Optional<std::string> empty;
    try {
        (void)empty.value();
        FAIL() << "no error";
    } catch (const BadOptionalAccess& error) {
        EXPECT_EQ(error.message(), "Optional has no value");
        EXPECT_EQ(std::string(error.what()).rfind("Error Message: Optional has no value\n", 0), 0u) << error.what();
    }
    EXPECT_EQ(empty.valueOrDefault(), "");
    EXPECT_EQ(Optional<std::string>(std::string("x")).valueOrDefault(), "x");
}

TEST(Optional, TextTypesAreBuiltFromWhatTheyAccept)
{
    const Optional<std::u16string> wide(u"w\u00e9");
    ASSERT_TRUE(wide.hasValue());
    EXPECT_EQ(wide.value(), std::u16string(u"w\u00e9"));

    const Optional<std::string> narrow("text");
    EXPECT_EQ(narrow.value(), "text");

    // An Optional is never the value of another one: Optional<bool> would read it as "engaged".
    static_assert(!std::is_constructible_v<Optional<bool>, Optional<int>>);
    static_assert(!std::is_convertible_v<Optional<std::string>, Optional<bool>>);
}

TEST(Optional, StringComparisons)
{
    const Optional<std::string> empty;
    const Optional<std::string> blank(std::string(""));
    const Optional<std::string> a(std::string("a"));
    const Optional<std::string> b(std::string("b"));

    EXPECT_TRUE(empty == Optional<std::string>());
    EXPECT_FALSE(empty == blank);
    EXPECT_FALSE(blank == empty);
    EXPECT_TRUE(a == Optional<std::string>(std::string("a")));
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a != b);

    EXPECT_FALSE(empty == std::string());
    EXPECT_TRUE(blank == std::string());
    EXPECT_TRUE(a == std::string("a"));
    EXPECT_FALSE(a == std::string("A"));
    EXPECT_TRUE(std::string("a") == a);
}

TEST(Optional, DeclaredQtMetaTypesTravelInAVariant)
{
    const QVariant text = QVariant::fromValue(Optional<QString>(QString("x")));
    EXPECT_EQ(text.value<Optional<QString>>().value(), QString("x"));

    const QVariant flag = QVariant::fromValue(Optional<bool>());
    EXPECT_FALSE(flag.value<Optional<bool>>().hasValue());

    const QVariant narrow = QVariant::fromValue(Optional<std::string>(std::string("y")));
    EXPECT_EQ(narrow.value<Optional<std::string>>().value(), "y");
}

TEST(ValueFormatting, ToStringWritesIntegersInDecimalAndBoolsAsWords)
{
    using holvex::fundamentals::toString;
    EXPECT_EQ(toString(std::uint8_t{200}), "200");
    EXPECT_EQ(toString(std::uint8_t{65}), "65");
    EXPECT_EQ(toString(std::int32_t{INT32_MIN}), "-2147483648");
    EXPECT_EQ(toString(std::uint32_t{UINT32_MAX}), "4294967295");
    EXPECT_EQ(toString(std::int64_t{INT64_MIN}), "-9223372036854775808");
    EXPECT_EQ(toString(std::uint64_t{UINT64_MAX}), "18446744073709551615");
    EXPECT_EQ(toString(ULLONG_MAX), "18446744073709551615");
    EXPECT_EQ(toString(true), "true");
    EXPECT_EQ(toString(false), "false");
}
