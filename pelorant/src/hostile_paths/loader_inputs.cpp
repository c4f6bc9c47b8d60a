// Reading the program interpreter, run path and needed libraries from the
// ELF headers, 32- or 64-bit, in this machine's byte order.
#include "hostile_paths/loader_inputs.h"

#include <elf.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "processes/process_facts.h"

namespace pelorant::detail {
namespace {

// Far beyond what real files hold, so that a read stays bounded whatever a
// file claims.
constexpr std::size_t headersAtMost = 4096;
// A program header table of headersAtMost entries or more is refused, while a longer dynamic
// section is only cut to this many entries.
constexpr std::size_t dynamicEntriesAtMost = 65536;

// `count` values of T at `offset`; none when the file holds fewer.
template <class T>
std::optional<std::vector<T>> readAt(int fd, uint64_t offset, std::size_t count) {
  // A short read counts as failure, so callers never see a partly filled table. The bytes are
  // copied into the vector because a byte buffer need not be aligned for T.
  const auto bytes = syscommon::readAtMost(fd, count * sizeof(T), static_cast<off_t>(offset));
  if (!bytes || bytes->size() != count * sizeof(T)) return std::nullopt;
  std::vector<T> values(count);
  std::memcpy(values.data(), bytes->data(), bytes->size());
  return values;
}

// A text ended by NUL at `offset`, at most a path's length.
std::optional<std::string> textAt(int fd, uint64_t offset, uint64_t available) {
  // The NUL must lie within both `available` and PATH_MAX bytes, so with a PATH_MAX of 4096 the
  // longest text accepted has 4095 characters.
  auto text =
      syscommon::readAtMost(fd, static_cast<std::size_t>(std::min<uint64_t>(available, PATH_MAX)),
                            static_cast<off_t>(offset));
  const auto end = text ? text->find('\0') : std::string::npos;
  if (end == std::string::npos) return std::nullopt;
  text->resize(end);
  return text;
}

// The 32- and 64-bit structures share their field names, so one body serves both. It goes from the
// ELF header to the program headers, then through the dynamic section to the names; the first part
// that cannot be read ends the reading with a problem and no inputs.
template <class Header, class Program, class Dynamic>
LoaderReading readElf(int fd) {
  LoaderReading reading;
  const auto fail = [&](std::string problem) {
    reading.inputs.reset();
    reading.problem = std::move(problem);
    return std::move(reading);
  };
  const auto headers = readAt<Header>(fd, 0, 1);
  if (!headers) return fail("its ELF header cannot be read");
  const Header& header = headers->front();
  // The table is read as an array of Program, so entries of any other size would be misread.
  const auto programs = header.e_phentsize == sizeof(Program) && header.e_phnum < headersAtMost
                            ? readAt<Program>(fd, header.e_phoff, header.e_phnum)
                            : std::nullopt;
  if (!programs) return fail("its ELF program headers cannot be read");
  LoaderInputs inputs;
  std::vector<Program> loads;
  std::optional<Program> dynamic;
  for (const Program& program : *programs) {
    if (program.p_type == PT_LOAD) loads.push_back(program);
    if (program.p_type == PT_DYNAMIC) dynamic = program;
    if (program.p_type == PT_INTERP) {
      auto interpreter = textAt(fd, program.p_offset, program.p_filesz);
      if (!interpreter) return fail("its program interpreter's name cannot be read");
      inputs.interpreter = std::move(*interpreter);
    }
  }
  if (dynamic) {
    uint64_t stringsAt = 0;
    uint64_t stringsSize = 0;
    std::vector<uint64_t> needed;
    std::optional<uint64_t> rpath;
    std::optional<uint64_t> runpath;
    // The division drops an incomplete last entry: 490 bytes of 16-byte entries give 30.
    const auto entries =
        readAt<Dynamic>(fd, dynamic->p_offset,
                        static_cast<std::size_t>(std::min<uint64_t>(
                            dynamic->p_filesz / sizeof(Dynamic), dynamicEntriesAtMost)));
    if (!entries) return fail("its dynamic section cannot be read");
    // Entries may come in any order, so a name's offset can precede DT_STRTAB. Offsets are only
    // collected here and turned into text after the loop.
    for (const Dynamic& entry : *entries) {
      const auto value = static_cast<uint64_t>(entry.d_un.d_val);
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag == DT_STRTAB) stringsAt = value;
      if (entry.d_tag == DT_STRSZ) stringsSize = value;
      if (entry.d_tag == DT_NEEDED) needed.push_back(value);
      if (entry.d_tag == DT_RPATH) rpath = value;
      if (entry.d_tag == DT_RUNPATH) runpath = value;
    }
    // The string table is named by its address once loaded: the segment
    // that holds that address says where it lies in the file.
    std::optional<uint64_t> stringsOffset;
    for (const auto& load : loads) {
      // With p_vaddr 0x401000, p_offset 0x1000 and a table at 0x401200, the file offset is 0x1200.
      // The bound is p_filesz, since memory past it has no bytes in the file.
      if (stringsAt >= load.p_vaddr && stringsAt < load.p_vaddr + load.p_filesz) {
        stringsOffset = load.p_offset + (stringsAt - load.p_vaddr);
      }
    }
    // A dynamic section that names nothing needs no string table. Past this check, `string` may
    // dereference stringsOffset, as it is called only when there is a name.
    const bool anyText = !needed.empty() || rpath || runpath;
    if (anyText && !stringsOffset) return fail("its dynamic string table cannot be found");
    const auto string = [&](uint64_t at) -> std::optional<std::string> {
      if (at >= stringsSize) return std::nullopt;
      return textAt(fd, *stringsOffset + at, stringsSize - at);
    };
    for (const uint64_t at : needed) {
      auto name = string(at);
      if (!name) return fail("the name of a library it needs cannot be read");
      inputs.needed.push_back(std::move(*name));
    }
    // DT_RUNPATH wins when both are present, as the dynamic loader then ignores DT_RPATH.
    if (const auto chosen = runpath ? runpath : rpath) {
      auto runPath = string(*chosen);
      if (!runPath) return fail("its run path cannot be read");
      inputs.runPath = std::move(*runPath);
      inputs.runPathIsRunpath = runpath.has_value();
    }
  }
  reading.inputs = std::move(inputs);
  return reading;
}

}  // namespace

// There are three outcomes: inputs, a problem, or neither when the file is not ELF of this byte
// order and a known class.
LoaderReading readLoaderInputs(int fd) {
  const auto ident = syscommon::readAtMost(fd, EI_NIDENT);
  if (!ident) return {std::nullopt, "it cannot be read: " + syscommon::systemMessage(errno)};
  if (ident->size() != EI_NIDENT || ident->compare(0, SELFMAG, ELFMAG) != 0) return {};
  constexpr char nativeOrder =
      __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  // Later structures are copied without swapping bytes, so the other byte order would give wrong
  // numbers.
  if ((*ident)[EI_DATA] != nativeOrder) return {};
  if ((*ident)[EI_CLASS] == ELFCLASS64) return readElf<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(fd);
  if ((*ident)[EI_CLASS] == ELFCLASS32) return readElf<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(fd);
  return {};
}

}  // namespace pelorant::detail
