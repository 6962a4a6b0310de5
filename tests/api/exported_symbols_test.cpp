// The shared library exports nothing but the functions on the project's list.
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirelsynth.h"

namespace {

// Reads the whole file as raw bytes; a path that cannot be opened gives an empty vector, which the
// callers catch with ASSERT_FALSE(image.empty()) or an empty symbol set.
std::vector<char> read_file(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Names of the defined global and weak symbols in the dynamic symbol table of an ELF64 file.
std::set<std::string> exported_symbols(const std::vector<char> &image)
{
    std::set<std::string> names;
    // A file shorter than an ELF header, or one without the ELF magic or not of the 64-bit class,
    // yields an empty set, so the test fails on ASSERT_FALSE(exported.empty()) rather than parsing
    // garbage.
    if (image.size() < sizeof(Elf64_Ehdr))
        return names;
    Elf64_Ehdr ehdr;
    // Copied out with memcpy because the vector's bytes carry no alignment guarantee for the
    // header struct.
    std::memcpy(&ehdr, image.data(), sizeof ehdr);
    if (std::memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 || ehdr.e_ident[EI_CLASS] != ELFCLASS64)
        return names;
    // Section i's header starts at e_shoff + i * e_shentsize; with e_shoff 0x1000 and e_shentsize
    // 64, section 3 is read from offset 0x10c0.
    auto section = [&](size_t i) {
        Elf64_Shdr shdr;
        std::memcpy(&shdr, image.data() + ehdr.e_shoff + i * ehdr.e_shentsize, sizeof shdr);
        return shdr;
    };
    for (size_t i = 0; i < ehdr.e_shnum; i++) {
        Elf64_Shdr symtab = section(i);
        if (symtab.sh_type != SHT_DYNSYM)
            continue;
        // A dynamic symbol table's sh_link is the index of the string table holding its names, and
        // each st_name is a byte offset into that table.
        Elf64_Shdr strtab = section(symtab.sh_link);
        // Steps one whole Elf64_Sym at a time, so a trailing piece shorter than a symbol entry is
        // never read.
        for (size_t off = 0; off + sizeof(Elf64_Sym) <= symtab.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, image.data() + symtab.sh_offset + off, sizeof sym);
            int bind = ELF64_ST_BIND(sym.st_info);
            // Undefined entries are imports the library needs, and local bindings are invisible to
            // other objects, so only defined global or weak symbols count as exported.
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK))
                continue;
            // The name is the NUL-terminated string at that offset; constructing the std::string
            // stops at the terminator.
            names.insert(image.data() + strtab.sh_offset + sym.st_name);
        }
    }
    return names;
}

// One name per line, blank lines skipped; the path comes from the build as MIREL_SYMBOLS_FILE, and
// a file that cannot be opened gives an empty set.
std::set<std::string> listed_symbols()
{
    std::set<std::string> names;
    std::ifstream in(MIREL_SYMBOLS_FILE);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            names.insert(line);
    return names;
}

TEST(ExportedSymbols, OnlyListedFunctionsAreExported)
{
    std::set<std::string> listed = listed_symbols();
    // The list's length is pinned, so adding or removing an entry also fails here until this
    // number is changed.
    EXPECT_EQ(listed.size(), 389u);

    std::vector<char> image = read_file(MIREL_SHARED_LIBRARY_PATH);
    ASSERT_FALSE(image.empty()) << MIREL_SHARED_LIBRARY_PATH;
    std::set<std::string> exported = exported_symbols(image);
    ASSERT_FALSE(exported.empty());
    // This loop checks one direction only, that every exported name is listed; the next two lines
    // and the tests below check that required names really are exported.
    for (const auto &name : exported)
        EXPECT_TRUE(listed.count(name)) << "exported but not on the list: " << name;
    EXPECT_TRUE(exported.count("new_mirel_settings"));
    EXPECT_TRUE(exported.count("mirel_log"));
}

TEST(ExportedSymbols, FoundationFunctionsAreAllExported)
{
    // No emptiness assertion here: an unreadable library gives an empty set and every name below
    // then fails on its own.
    std::set<std::string> exported = exported_symbols(read_file(MIREL_SHARED_LIBRARY_PATH));
    for (const char *name :
         {"new_mirel_settings", "delete_mirel_settings", "mirel_settings_get_type", "mirel_settings_get_hints",
          "mirel_settings_is_realtime", "mirel_settings_setstr", "mirel_settings_copystr", "mirel_settings_dupstr",
          "mirel_settings_str_equal", "mirel_settings_getstr_default", "mirel_settings_setnum",
          "mirel_settings_getnum", "mirel_settings_getnum_range", "mirel_settings_getnum_default",
          "mirel_settings_setint", "mirel_settings_getint", "mirel_settings_getint_range",
          "mirel_settings_getint_default", "mirel_settings_foreach_option", "mirel_settings_option_count",
          "mirel_settings_option_concat", "mirel_settings_foreach", "mirel_log", "mirel_set_log_function",
          "mirel_default_log_function", "mirel_free", "mirel_get_stdin", "mirel_get_stdout"})
        EXPECT_TRUE(exported.count(name)) << name;
}

TEST(ExportedSymbols, ShellFunctionsAreAllExported)
{
    std::set<std::string> exported = exported_symbols(read_file(MIREL_SHARED_LIBRARY_PATH));
    for (const char *name :
         {"new_mirel_cmd_handler2", "new_mirel_cmd_handler", "delete_mirel_cmd_handler", "mirel_command",
          "new_mirel_shell", "delete_mirel_shell", "mirel_usershell", "mirel_source", "mirel_get_userconf",
          "mirel_get_sysconf"})
        EXPECT_TRUE(exported.count(name)) << name;
}

TEST(Version, HeaderMatchesTheBuild)
{
    EXPECT_STREQ(MIRELSYNTH_VERSION, "2.5.3");
    EXPECT_EQ(MIRELSYNTH_VERSION_NUMBER, 20503);
}

} // namespace
