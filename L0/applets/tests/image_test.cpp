// The images as the controller's ELF loader sees them.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

// The stream is not tested here: a file that cannot be opened gives an empty vector, which the
// size assertion in the test then reports.
std::vector<unsigned char> slurp(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(f),
		std::istreambuf_iterator<char>()};
}

// Copies the bytes out with memcpy, because a header may sit at an offset that a cast pointer
// could not read with correct alignment.
template <typename T>
T at(const std::vector<unsigned char> &img, std::size_t off)
{
	T v;
	EXPECT_LE(off + sizeof(T), img.size());
	std::memcpy(&v, img.data() + off, sizeof(T));
	return v;
}

struct Image {
	const char *file;
	std::uint32_t base;
};

class AppletImage : public ::testing::TestWithParam<Image>
{
};

TEST_P(AppletImage, FollowsTheAppletConvention)
{
	const Image want = GetParam();
	const auto img = slurp(std::string(APPLET_DIR) + "/" + want.file);
	ASSERT_GT(img.size(), sizeof(Elf32_Ehdr));
	const auto eh = at<Elf32_Ehdr>(img, 0);
	ASSERT_EQ(std::memcmp(eh.e_ident, ELFMAG, SELFMAG), 0);
	EXPECT_EQ(eh.e_ident[EI_CLASS], ELFCLASS32);
	EXPECT_EQ(eh.e_ident[EI_DATA], ELFDATA2LSB);
	EXPECT_EQ(eh.e_type, ET_EXEC);
	EXPECT_EQ(eh.e_machine, EM_386);

	std::vector<Elf32_Phdr> loads;
	for (unsigned i = 0; i < eh.e_phnum; ++i) {
		const auto ph =
			at<Elf32_Phdr>(img, eh.e_phoff + i * eh.e_phentsize);
		if (ph.p_type == PT_LOAD)
			loads.push_back(ph);
	}
	ASSERT_EQ(loads.size(), 2u);
	EXPECT_EQ(loads[0].p_vaddr, want.base);
	EXPECT_EQ(loads[0].p_paddr, want.base);
	// p_memsz counts zero-filled data as well as file bytes, so this bound keeps the whole first
	// segment below the marker word at base + 0xEFFC. For base 0xFFFF0000 that word is at
	// 0xFFFFEFFC.
	EXPECT_LE(loads[0].p_memsz, 0xEFFCu);
	EXPECT_EQ(loads[1].p_paddr, want.base + 0xEFFC);
	EXPECT_EQ(loads[1].p_vaddr, want.base + 0xEFFC);
	ASSERT_EQ(loads[1].p_filesz, 4u);
	EXPECT_EQ(at<std::uint32_t>(img, loads[1].p_offset), 0x12345678u);

	// Entry is main; nothing is left for a run-time library to supply.
	bool found_main = false;
	for (unsigned i = 0; i < eh.e_shnum; ++i) {
		const auto sh =
			at<Elf32_Shdr>(img, eh.e_shoff + i * eh.e_shentsize);
		if (sh.sh_type != SHT_SYMTAB)
			continue;
		// For a symbol table, sh_link is the section index of the string table that st_name
		// offsets refer to.
		const auto strtab = at<Elf32_Shdr>(
			img, eh.e_shoff + sh.sh_link * eh.e_shentsize);
		for (std::size_t off = sh.sh_offset;
		     off < sh.sh_offset + sh.sh_size;
		     off += sizeof(Elf32_Sym)) {
			const auto sym = at<Elf32_Sym>(img, off);
			const std::string name(reinterpret_cast<const char *>(
				img.data() + strtab.sh_offset + sym.st_name));
			if (name == "main") {
				found_main = true;
				EXPECT_EQ(sym.st_value, eh.e_entry);
			}
			// Entry 0 of an ELF symbol table is undefined and has no name, so unnamed entries must
			// not count as missing symbols.
			if (!name.empty() && sym.st_shndx == SHN_UNDEF)
				ADD_FAILURE() << "undefined symbol " << name;
			// A substring match catches both the signed and unsigned compiler helpers, __divdi3
			// and __udivdi3, and likewise for the remainder below.
			EXPECT_EQ(name.find("divdi3"), std::string::npos)
				<< name;
			EXPECT_EQ(name.find("moddi3"), std::string::npos)
				<< name;
		}
	}
	EXPECT_TRUE(found_main);
}

INSTANTIATE_TEST_SUITE_P(Images, AppletImage,
			 ::testing::Values(Image{"ramquell", 0xFFFF0000u},
					   Image{"microcode", 0xFFFF0000u},
					   Image{"microcode.low", 0x000F0000u}),
			 [](const auto &info) {
				 // A gtest parameter name may not contain a dot, so "microcode.low" becomes
				 // "microcode_low".
				 std::string n = info.param.file;
				 for (char &c : n)
					 if (c == '.')
						 c = '_';
				 return n;
			 });

} // namespace
