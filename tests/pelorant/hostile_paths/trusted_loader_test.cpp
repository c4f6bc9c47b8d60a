// What the loader takes before a program's own code runs: read from ELF
// files, real ones and small ones written here with exactly the
// interpreter, run path and needed libraries a case wants, and held to the
// executable's rules.
#include "hostile_paths/trusted_loader.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "hostile_paths/loader_inputs.h"
#include "hostile_paths/trusted_program.h"
#include "support/other_account.h"
#include "support/service.h"

using namespace testing_support;
namespace pd = pelorant::detail;

namespace {

// What a case asks elfImage to build. An empty field leaves its part out, so a default layout
// gives a file with one PT_LOAD entry, no interpreter and no dynamic entries. The flag `runpath`
// counts only when `runPath` is not empty.
struct ElfLayout {
  std::string interpreter = {};
  std::string runPath = {};
  bool runpath = true;  // DT_RUNPATH; false: DT_RPATH
  std::vector<std::string> needed = {};
};

template <class T>
void append(std::string& image, const T& value) {
  // Copies the object's bytes as they lie in memory, so T must be a plain structure such as the
  // ELF ones used here. The fields come out in this machine's byte order, which is what EI_DATA
  // declares below.
  image.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// A 64-bit ELF file of this machine's byte order with one loaded segment
// holding it all, and the interpreter and dynamic entries `layout` asks for.
std::string elfImage(const ElfLayout& layout) {
  // File offset 0 is mapped at this address, so an address in the image is `base` plus the file
  // offset. Because it is not zero, a reader that takes an address for an offset looks outside the
  // file.
  constexpr uint64_t base = 0x400000;
  // By ELF convention, offset 0 of a string table is the empty string, so the table starts with a
  // NUL. With "libx.so" needed first and a run path after it, their offsets are 1 and 9.
  std::string strings(1, '\0');
  const auto text = [&](const std::string& value) {
    const uint64_t at = strings.size();
    strings += value;
    strings += '\0';
    return at;
  };
  std::vector<Elf64_Dyn> dynamic;
  // Every string has to be in the table before the layout below is worked out, since the table's
  // size decides where the dynamic entries go.
  for (const auto& name : layout.needed) dynamic.push_back({DT_NEEDED, {text(name)}});
  if (!layout.runPath.empty()) {
    dynamic.push_back({layout.runpath ? DT_RUNPATH : DT_RPATH, {text(layout.runPath)}});
  }
  const bool hasInterpreter = !layout.interpreter.empty();
  // Taken before DT_STRTAB and the entries after it are added, so a layout with no libraries and
  // no run path gets no PT_DYNAMIC segment.
  const bool hasDynamic = !dynamic.empty();
  // The number of program headers has to be known first, because the interpreter and all that
  // follows it lie behind their table.
  const uint64_t programs = 1 + (hasInterpreter ? 1 : 0) + (hasDynamic ? 1 : 0);
  const uint64_t interpreterAt = sizeof(Elf64_Ehdr) + programs * sizeof(Elf64_Phdr);
  // The size of PT_INTERP includes the terminating NUL, hence the extra byte.
  const uint64_t interpreterSize = hasInterpreter ? layout.interpreter.size() + 1 : 0;
  const uint64_t stringsAt = interpreterAt + interpreterSize;
  // Rounds up to a multiple of 8, the alignment of Elf64_Dyn. For an empty layout the headers take
  // 64 + 56 = 120 bytes and the string table 1, so 121 becomes 128.
  const uint64_t dynamicAt = (stringsAt + strings.size() + 7) / 8 * 8;
  if (hasDynamic) {
    // DT_STRTAB holds an address, not a file offset, so a reader has to map it back through the
    // PT_LOAD entry. DT_NULL must stay last, as it ends the array.
    dynamic.push_back({DT_STRTAB, {base + stringsAt}});
    dynamic.push_back({DT_STRSZ, {strings.size()}});
    dynamic.push_back({DT_NULL, {0}});
  }
  const uint64_t dynamicSize = dynamic.size() * sizeof(Elf64_Dyn);
  const uint64_t size = dynamicAt + dynamicSize;

  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  header.e_version = EV_CURRENT;
  // The program headers start right after the ELF header, which holds only as long as the appends
  // below keep that order. Fields not set here, such as e_machine and e_entry, stay zero.
  header.e_phoff = sizeof header;
  header.e_ehsize = sizeof header;
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = static_cast<Elf64_Half>(programs);
  std::string image;
  append(image, header);
  Elf64_Phdr load{};
  load.p_type = PT_LOAD;
  load.p_vaddr = base;
  // With p_offset left at zero the segment spans the whole file, so the string table and the
  // dynamic entries both lie inside it.
  load.p_filesz = load.p_memsz = size;
  append(image, load);
  if (hasInterpreter) {
    Elf64_Phdr interpreter{};
    interpreter.p_type = PT_INTERP;
    interpreter.p_offset = interpreterAt;
    interpreter.p_filesz = interpreterSize;
    append(image, interpreter);
  }
  if (hasDynamic) {
    Elf64_Phdr entries{};
    entries.p_type = PT_DYNAMIC;
    entries.p_offset = dynamicAt;
    entries.p_vaddr = base + dynamicAt;
    entries.p_filesz = dynamicSize;
    append(image, entries);
  }
  // From here the parts must be written in the order their offsets were computed: interpreter,
  // strings, padding, dynamic entries.
  if (hasInterpreter) image.append(layout.interpreter).push_back('\0');
  image += strings;
  // This can only lengthen the image, since `dynamicAt` is never below the end of the strings. It
  // runs without dynamic entries too, so that the file is as long as the PT_LOAD entry says.
  image.resize(dynamicAt, '\0');
  for (const auto& entry : dynamic) append(image, entry);
  return image;
}

void writeElf(const fs::path& path, const ElfLayout& layout, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  writeFile(path, elfImage(layout));
  // Setting the mode explicitly keeps the umask out of it; a case that wants 0666 or 0757 gets
  // exactly that.
  fs::permissions(path, mode);
}

// Changes the owner of the path itself and does not follow a symbolic link, which lets a case hand
// over a link and keep its target. The group stays as it is. Giving a file away takes root, so
// cases that call this set `needsRoot`.
void give(const fs::path& path, uid_t owner) {
  ASSERT_EQ(::lchown(path.c_str(), owner, static_cast<gid_t>(-1)), 0) << path;
}

std::string substituted(std::string text, const std::string& root) {
  // The search resumes behind the inserted text, so a root that itself contains "$R" is not
  // expanded again. "$ORIGIN" is left alone, as it does not match.
  for (auto at = text.find("$R"); at != std::string::npos; at = text.find("$R", at + root.size())) {
    text.replace(at, 2, root);
  }
  return text;
}

using syscommon::FileDescriptor;

// Passes the open file together with its path, which the check needs to know what $ORIGIN stands
// for. An empty result means that nothing was found.
std::string problemOf(const fs::path& program) {
  const FileDescriptor file(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(file) << program;
  return pd::loaderProblem(file.get(), program.string());
}

}  // namespace

// Each case lays out a program at $R/svc and what it names, and says what
// the check finds; $R is the case's directory, which only root may write.
TEST(TrustedLoader, TakesNothingAnotherAccountCouldHavePut) {
  // An empty `problem` means the check should find nothing. Both `problem` and the interpreter may
  // contain $R, which the loop below replaces once the directory exists.
  struct Case {
    std::string what;
    ElfLayout program;
    std::function<void(const fs::path&)> layOut;
    std::string problem;
    bool needsRoot = false;
  };
  // Writes a library that needs nothing and has no run path, so that a finding can come only from
  // its place, owner or mode.
  const auto library = [](const fs::path& at, fs::perms mode = fs::perms(0644)) {
    writeElf(at, {}, mode);
  };
  // The mode is set in a second step because create_directories is subject to the umask, which
  // would strip bits from 0777 or 01777.
  const auto directory = [](const fs::path& at, fs::perms mode) {
    fs::create_directories(at);
    fs::permissions(at, mode);
  };
  // $ORIGIN is the directory of the file that carries the run path. For the program at $R/svc the
  // library is therefore looked for at $R/lib/libx.so.
  const ElfLayout needsX{.runPath = "$ORIGIN/lib", .needed = {"libx.so"}};
  const std::vector<Case> cases{
      {"a static program", {}, [](auto&) {}, ""},
      {"its interpreter",
       {.interpreter = "$R/ld/ld.so"},
       [&](auto& r) { library(r / "ld" / "ld.so", fs::perms(0755)); },
       ""},
      {"an interpreter others may write",
       {.interpreter = "$R/ld/ld.so"},
       [&](auto& r) { library(r / "ld" / "ld.so", fs::perms(0757)); },
       "its program interpreter $R/ld/ld.so is writable by other accounts"},
      {"an interpreter in a directory open to all",
       {.interpreter = "$R/open/ld.so"},
       [&](auto& r) {
         // The library comes first because writing it creates the directory whose mode the next
         // line changes. The file itself is in order, so the finding is about the directory alone.
         library(r / "open" / "ld.so", fs::perms(0755));
         fs::permissions(r / "open", fs::perms(0777));
       },
       "its program interpreter $R/open/ld.so: the directory $R/open is writable by other accounts "
       "and not sticky"},
      {"an interpreter through root's link",
       {.interpreter = "$R/via/ld.so"},
       [&](auto& r) {
         library(r / "ld" / "ld.so", fs::perms(0755));
         // The target is relative to the directory holding the link, so $R/via leads to $R/ld.
         fs::create_directory_symlink("ld", r / "via");
       },
       ""},
      {"an interpreter through another account's link",
       {.interpreter = "$R/via/ld.so"},
       [&](auto& r) {
         library(r / "ld" / "ld.so", fs::perms(0755));
         fs::create_directory_symlink("ld", r / "via");
         // Only the link changes hands; the directory and the interpreter behind it stay as they
         // were, so the finding must come from the link.
         give(r / "via", otherAccount);
       },
       "its program interpreter $R/via/ld.so: $R/via is a symbolic link owned by user 65534, "
       "neither this user nor root",
       true},
      {"a relative interpreter",
       {.interpreter = "ld.so"},
       [](auto&) {},
       "its program interpreter ld.so is not an absolute path"},
      {"its run path and its library", needsX, [&](auto& r) { library(r / "lib" / "libx.so"); },
       ""},
      {"a run path directory open to all", needsX,
       [&](auto& r) {
         // The library passes on its own; the directory is what is refused. Here the sticky bit
         // would not help, as the next case shows: it keeps others from replacing files but not
         // from adding one.
         library(r / "lib" / "libx.so");
         fs::permissions(r / "lib", fs::perms(0777));
       },
       "its run path directory $R/lib is writable by other accounts"},
      {"a sticky run path directory open to all, which others may add to", needsX,
       [&](auto& r) { directory(r / "lib", fs::perms(01777)); },
       "its run path directory $R/lib is writable by other accounts"},
      {"a missing run path directory only its owners may make",
       {.runPath = "$ORIGIN/gone/lib", .needed = {"libx.so"}},
       [](auto&) {},
       ""},
      {"a missing run path directory others may make",
       {.runPath = "${ORIGIN}/open/lib", .needed = {"libx.so"}},
       [&](auto& r) { directory(r / "open", fs::perms(01777)); },
       "its run path directory $R/open/lib is missing, and the directory $R/open is writable by "
       "other accounts"},
      {"a library of another account", needsX,
       [&](auto& r) {
         library(r / "lib" / "libx.so");
         give(r / "lib" / "libx.so", otherAccount);
       },
       "its library $R/lib/libx.so is owned by user 65534, neither this user nor root", true},
      {"a library others may write", needsX,
       [&](auto& r) { library(r / "lib" / "libx.so", fs::perms(0666)); },
       "its library $R/lib/libx.so is writable by other accounts"},
      {"root's link to another account's library", needsX,
       [&](auto& r) {
         // The link belongs to the user running the test and its target to the other account. The
         // finding names the link's path but reports the owner of the file it leads to.
         library(r / "lib" / "libx.so.1");
         give(r / "lib" / "libx.so.1", otherAccount);
         fs::create_symlink("libx.so.1", r / "lib" / "libx.so");
       },
       "its library $R/lib/libx.so is owned by user 65534, neither this user nor root", true},
      {"a library its run path does not hold",
       {.runPath = "$ORIGIN/lib", .needed = {"libc.so.6"}},
       [&](auto& r) { directory(r / "lib", fs::perms(0755)); },
       ""},
      {"what its library needs, through the program's RPATH",
       {.runPath = "$ORIGIN/lib", .runpath = false, .needed = {"liba.so"}},
       [&](auto& r) {
         // A DT_RPATH of the executable is also searched for what its libraries need. liba.so has
         // no run path of its own, so libb.so is found in $R/lib and judged there.
         writeElf(r / "lib" / "liba.so", {.needed = {"libb.so"}});
         library(r / "lib" / "libb.so");
         give(r / "lib" / "libb.so", otherAccount);
       },
       "its library $R/lib/libb.so is owned by user 65534, neither this user nor root",
       true},
      {"the same through a RUNPATH, which its library does not search",
       {.runPath = "$ORIGIN/lib", .needed = {"liba.so"}},
       [&](auto& r) {
         // The files are the same as in the case before, but DT_RUNPATH serves only the direct
         // needs of the file that carries it. libb.so is not searched for in $R/lib, so its owner
         // does not matter.
         writeElf(r / "lib" / "liba.so", {.needed = {"libb.so"}});
         library(r / "lib" / "libb.so");
         give(r / "lib" / "libb.so", otherAccount);
       },
       "",
       true},
      {"its library's own run path",
       {.runPath = "$ORIGIN/lib", .needed = {"liba.so"}},
       [&](auto& r) {
         // For a library, $ORIGIN is the library's own directory, here $R/lib. The finding keeps
         // the path as it was expanded, with the ".." still in it. libb.so is not created: the
         // open directory is enough.
         writeElf(r / "lib" / "liba.so", {.runPath = "$ORIGIN/../more", .needed = {"libb.so"}});
         directory(r / "more", fs::perms(0777));
       },
       "its run path directory $R/lib/../more is writable by other accounts"},
      {"a run path that names $LIB",
       {.runPath = "/usr/$LIB", .needed = {"libx.so"}},
       [](auto&) {},
       "its run path names /usr/$LIB, whose expansion is not checked"},
      {"a relative run path",
       {.runPath = "lib", .needed = {"libx.so"}},
       [](auto&) {},
       "its run path names the relative directory \"lib\""},
      {"a library named by a relative path",
       {.needed = {"./libx.so"}},
       [](auto&) {},
       "it needs the library ./libx.so by a relative path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) {
      std::cout << "skipped \"" << c.what << "\": only root can give files to another account\n";
      continue;
    }
    // A new directory for each case keeps the modes, links and owners set by one from reaching the
    // next.
    const TempDir root("loader");
    const std::string r = root.path().string();
    ElfLayout program = c.program;
    // Only the interpreter needs replacing, as it has to be written out as a full path. The run
    // paths in the table use $ORIGIN instead.
    program.interpreter = substituted(program.interpreter, r);
    c.layOut(root.path());
    writeElf(root / "svc", program, fs::perms(0755));
    EXPECT_EQ(problemOf(root / "svc"), substituted(c.problem, r));
  }
}

// The check of an executable takes what its loader takes into account: the
// service built with the run path $ORIGIN/lib is trusted with its library
// there, and refused once another account may add to that directory.
TEST(TrustedLoader, IsPartOfTheExecutablesTrust) {
  ServiceCopy copy(RUNPATH_SERVICE_EXE, "svc");
  const fs::path libraries = copy.dir() / "lib";
  fs::create_directory(libraries);
  fs::copy_file(RUNPATH_LIBRARY, libraries / "librunpath_probe.so");
  // Shows that the service passes with its library in place, so the refusal below can only come
  // from the changed mode.
  EXPECT_EQ(pd::openTrustedProgram(copy.exe().string()).problem, "");
  fs::permissions(libraries, fs::perms(01777));
  const pd::TrustedProgram refused = pd::openTrustedProgram(copy.exe().string());
  EXPECT_FALSE(refused.file);
  EXPECT_EQ(refused.problem,
            "its run path directory " + libraries.string() + " is writable by other accounts");
}

// Real programs read back as readelf shows them; a file cut short is no
// program to trust, and a script gives the loader nothing.
TEST(LoaderInputs, ReadFromRealProgramsAndRefusedWhenCut) {
  const auto read = [](const fs::path& path) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return pd::readLoaderInputs(file.get());
  };
  const pd::LoaderReading service = read(RUNPATH_SERVICE_EXE);
  ASSERT_TRUE(service.inputs) << service.problem;
  EXPECT_TRUE(service.inputs->interpreter.starts_with('/')) << service.inputs->interpreter;
  // The run path is reported as the file stores it: $ORIGIN is not expanded and the list is not
  // split at its colons.
  EXPECT_EQ(service.inputs->runPath, "$ORIGIN/lib:$ORIGIN");
  EXPECT_TRUE(service.inputs->runPathIsRunpath);
  for (const std::string name : {"librunpath_probe.so", "libc.so.6"}) {
    EXPECT_NE(std::find(service.inputs->needed.begin(), service.inputs->needed.end(), name),
              service.inputs->needed.end())
        << name;
  }

  const TempDir dir("elf");
  writeFile(dir / "script", "#!/bin/sh\n");
  const pd::LoaderReading script = read(dir / "script");
  // No inputs and no problem together mean that the file is not ELF, as for this script. A damaged
  // ELF file also gives no inputs but does name a problem, as the cut file below shows.
  EXPECT_FALSE(script.inputs);
  EXPECT_EQ(script.problem, "");
  const std::string image = readFile(RUNPATH_SERVICE_EXE);
  // Keeps the whole ELF header but only 8 of the 56 bytes of the first program header. The file
  // still passes for ELF, yet its header points at a table that ends too early.
  writeFile(dir / "cut", image.substr(0, sizeof(Elf64_Ehdr) + 8));
  const pd::LoaderReading cut = read(dir / "cut");
  EXPECT_FALSE(cut.inputs);
  EXPECT_EQ(cut.problem, "its ELF program headers cannot be read");
}
