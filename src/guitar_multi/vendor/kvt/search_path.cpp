/*
 * Rewrites a search path by splitting it into entries, putting a folder in front and joining them
 * again, which leaves quotes only around entries that contain a semicolon.
 */
#include "search_path.h"

namespace tervane::kvt {

std::vector<std::wstring> splitSearchPath(std::wstring_view value) {
    std::vector<std::wstring> entries(1);
    bool quoted = false;
    for (wchar_t c : value) {
        // For example, a;"b;c" gives two entries, a and b;c.
        if (c == L'"')
            quoted = !quoted;
        else if (c == L';' && !quoted)
            entries.emplace_back();
        else
            entries.back().push_back(c);
    }
    return entries;
}

std::optional<std::wstring> joinSearchPath(std::span<const std::wstring> entries) {
    std::wstring joined;
    bool first = true;
    for (const std::wstring& entry : entries) {
        // Splitting has removed all quotes, so within prependToSearchPath only dir can fail here.
        if (entry.find(L'"') != std::wstring::npos)
            return std::nullopt;
        if (!first)
            joined.push_back(L';');
        first = false;
        if (entry.find(L';') != std::wstring::npos)
            joined.append(L"\"").append(entry).append(L"\"");
        else
            joined.append(entry);
    }
    return joined;
}

std::optional<std::wstring> prependToSearchPath(std::optional<std::wstring_view> current,
                                                std::wstring_view dir) {
    // An absent or empty value still yields one empty entry, so adding D gives "D;".
    std::vector<std::wstring> entries = splitSearchPath(current.value_or(std::wstring_view{}));
    entries.insert(entries.begin(), std::wstring(dir));
    return joinSearchPath(entries);
}

}  // namespace tervane::kvt
