/*
 * Checks the text handling behind the binding without loading a library: how a directory is put in
 * front of a PATH value, and how UTF-16 becomes UTF-8. Prepending is tested as a whole and through
 * its split and join halves, where quotes protect a ';' inside an entry. Inputs that cannot be
 * expressed give no value, while broken UTF-16 gives replacement characters.
 */
#include "search_path.h"

#include <gtest/gtest.h>

#include "utf8.h"

namespace tervane::kvt {
namespace {

TEST(SearchPath, PrependsTheDirectory) {
    struct Case {
        const char* name;
        std::optional<std::wstring> before;
        std::optional<std::wstring> after;
    };
    const Case cases[] = {
        {"absent", std::nullopt, L"T:\\tmp\\;"},
        {"empty", L"", L"T:\\tmp\\;"},
        {"plain", L"C:\\a;C:\\b", L"T:\\tmp\\;C:\\a;C:\\b"},
        {"empty entries kept", L";C:\\a;;", L"T:\\tmp\\;;C:\\a;;"},
        {"quoted ';' stays one entry", L"C:\\a;\"C:\\b;c\";C:\\d",
         L"T:\\tmp\\;C:\\a;\"C:\\b;c\";C:\\d"},
        {"quotes without ';' dropped", L"\"C:\\Program Files\\x\";C:\\a",
         L"T:\\tmp\\;C:\\Program Files\\x;C:\\a"},
        {"unterminated quote runs to the end", L"C:\\a;\"C:\\b;C:\\c",
         L"T:\\tmp\\;C:\\a;\"C:\\b;C:\\c\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The view points into c.before, which outlives the call. Absent and empty are passed
        // differently but must give the same text.
        const auto result = prependToSearchPath(
            c.before ? std::optional<std::wstring_view>(*c.before) : std::nullopt, L"T:\\tmp\\");
        EXPECT_EQ(result, c.after);
    }
}

TEST(SearchPath, SplitsOutsideQuotesOnly) {
    // Empty text is one empty entry, not none. That is why prepending to it gives "T:\\tmp\\;"
    // with a closing separator.
    EXPECT_EQ(splitSearchPath(L""), std::vector<std::wstring>{L""});
    EXPECT_EQ(splitSearchPath(L"a;\"b;c\";d"), (std::vector<std::wstring>{L"a", L"b;c", L"d"}));
}

TEST(SearchPath, AnEntryWithADoubleQuoteCannotBeJoined) {
    const std::vector<std::wstring> entries{L"C:\\a", L"C:\\b\"c"};
    // Quotes only mark where an entry begins and ends and cannot be escaped, so the join gives no
    // value.
    EXPECT_EQ(joinSearchPath(entries), std::nullopt);
    EXPECT_EQ(prependToSearchPath(L"C:\\a", L"T:\\t\"mp"), std::nullopt);
    // A directory containing ';' goes in quotes.
    EXPECT_EQ(prependToSearchPath(L"C:\\a", L"T:\\t;mp"), L"\"T:\\t;mp\";C:\\a");
}

TEST(LogPathText, ConvertsToUtf8WithReplacementForLoneSurrogates) {
    struct Case {
        std::u16string in;
        std::string out;
    };
    const Case cases[] = {
        {u"C:\\Temp\\KVTApp.log.txt", "C:\\Temp\\KVTApp.log.txt"},
        {u"C:\\Us\u00e9r\\\u65e5\u672c", "C:\\Us\xc3\xa9r\\\xe6\x97\xa5\xe6\x9c\xac"},
        {u"\U0001F3B8", "\xf0\x9f\x8e\xb8"},  // surrogate pair
        {std::u16string(u"a") + char16_t(0xD800) + u"b",
         "a\xef\xbf\xbd"
         "b"},                                                  // lone high
        {std::u16string(1, char16_t(0xDC00)), "\xef\xbf\xbd"},  // lone low
        {std::u16string(1, char16_t(0xD83C)), "\xef\xbf\xbd"},  // high at the end
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8FromUtf16(c.in), c.out);
}

}  // namespace
}  // namespace tervane::kvt
