// The property list the calendar tool carries in its executable.
#include <cstring>
#include <elf.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <plist/plist.h>
#include <string>

namespace {

// Reads the property list straight out of the tool's ELF file and checks its keys without running
// the tool. The raw bytes are found by section name in a 64-bit file, libplist parses them as XML,
// and each lookup becomes a string that can be compared.
std::string section(const std::string& file, const std::string& name) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.size() < sizeof(Elf64_Ehdr)) return {};
    Elf64_Ehdr eh;
    std::memcpy(&eh, bytes.data(), sizeof eh);
    auto header = [&](std::size_t i) {
        Elf64_Shdr sh;
        // Header i starts at e_shoff + i * e_shentsize; memcpy avoids reading a struct at an
        // unaligned address.
        std::memcpy(&sh, bytes.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
        return sh;
    };
    Elf64_Shdr names = header(eh.e_shstrndx);
    for (std::size_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh = header(i);
        // sh_name is an offset into the table of section names, where each name ends in a zero
        // byte.
        if (name == bytes.c_str() + names.sh_offset + sh.sh_name)
            return bytes.substr(sh.sh_offset, sh.sh_size);
    }
    return {};
}

std::string stringValue(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    // An absent key and one of another type both give this text, so the comparison fails without a
    // null read.
    if (!node || plist_get_node_type(node) != PLIST_STRING) return "(missing)";
    char* value = nullptr;
    plist_get_string_val(node, &value);
    std::string out = value;
    // libplist hands over an allocated copy that the caller frees.
    std::free(value);
    return out;
}

TEST(InfoPlist, EmbeddedWithEveryKey) {
    std::string xml = section(CALENDAR_BIN, "__info_plist");
    ASSERT_FALSE(xml.empty());
    plist_t dict = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &dict);
    ASSERT_NE(dict, nullptr);
    ASSERT_EQ(plist_get_node_type(dict), PLIST_DICT);
    const std::string usage = "Halvo Brenn reads and manages calendar events when you ask it to.";
    EXPECT_EQ(stringValue(dict, "CFBundleIdentifier"), CALENDAR_BUNDLE_IDENTIFIER);
    EXPECT_EQ(stringValue(dict, "CFBundleName"), "halvo-calendar");
    EXPECT_EQ(stringValue(dict, "CFBundleInfoDictionaryVersion"), "6.0");
    EXPECT_EQ(stringValue(dict, "NSCalendarsUsageDescription"), usage);
    EXPECT_EQ(stringValue(dict, "NSCalendarsFullAccessUsageDescription"), usage);
    // An extra key fails here, as the five above are all there may be.
    EXPECT_EQ(plist_dict_get_size(dict), 5u);
    plist_free(dict);
}

} // namespace
