// The property list the broker carries in its executable.
#include <cstring>
#include <elf.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <plist/plist.h>
#include <string>

namespace {

// The bytes of the named ELF section, empty when there is none.
std::string SectionOf(const std::string& path, const std::string& wanted) {
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, so the size check below returns an
    // empty section for it.
    std::string elf{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    Elf64_Ehdr header;
    if (elf.size() < sizeof header) return {};
    std::memcpy(&header, elf.data(), sizeof header);
    // Each header is copied out with memcpy because its offset in the string need not be aligned
    // for Elf64_Shdr.
    auto sectionAt = [&](std::size_t index) {
        Elf64_Shdr s;
        std::memcpy(&s, elf.data() + header.e_shoff + index * header.e_shentsize, sizeof s);
        return s;
    };
    // Section names are offsets into the string table section, whose index the ELF header gives in
    // e_shstrndx.
    const char* names = elf.data() + sectionAt(header.e_shstrndx).sh_offset;
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr s = sectionAt(i);
        if (wanted == names + s.sh_name) return elf.substr(s.sh_offset, s.sh_size);
    }
    return {};
}

TEST(KeychainInfoPlist, CarriesTheThreeKeys) {
    std::string xml = SectionOf(KEYCHAIN_BIN, "__info_plist");
    ASSERT_FALSE(xml.empty());
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(plist_get_node_type(root), PLIST_DICT);
    // Together with the three lookups below, this makes a fourth key fail the test too.
    EXPECT_EQ(plist_dict_get_size(root), 3u);
    auto text = [&](const char* key) {
        plist_t node = plist_dict_get_item(root, key);
        // A missing key or one of another type becomes a text that matches no expected value, so
        // the comparison fails and shows it.
        if (node == nullptr || plist_get_node_type(node) != PLIST_STRING)
            return std::string("(absent)");
        char* value = nullptr;
        plist_get_string_val(node, &value);
        std::string s = value;
        // libplist allocates the string for its caller, so it is freed here once copied.
        std::free(value);
        return s;
    };
    EXPECT_EQ(text("CFBundleIdentifier"), KEYCHAIN_BUNDLE_IDENTIFIER);
    EXPECT_EQ(text("CFBundleName"), "halvo-keychain");
    EXPECT_EQ(text("CFBundleInfoDictionaryVersion"), "6.0");
    plist_free(root);
}

} // namespace
