/*
 * Counts and caps the bytes libpq takes from a socket by redirecting the recv import of the loaded
 * libpq library. The first ReadMeter installs the redirection for the whole process; from then on
 * libpq's reads arrive in metered_recv, which asks the calling thread's current meter whether the
 * socket is its own and otherwise forwards the call. A meter at its limit answers as if the socket
 * were empty, which leaves the connection open and the excess unread. wait_readable is the
 * matching wait, aware of bytes that TLS has already taken off the socket.
 */
#include "socket_meter.hpp"

#include <elf.h>
#include <link.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>

namespace tavolk::postgres {

namespace {

// The innermost meter of this thread. Being thread-local, it lets the process-wide hook find its
// meter without a lock, and reads on other threads do not see it.
thread_local ReadMeter* t_meter = nullptr;

// What libpq calls instead of recv(): every read of a socket that no meter of this thread
// counts goes on unchanged.
ssize_t metered_recv(int socket, void* buffer, size_t length, int flags) {
  ReadMeter* meter = t_meter;
  // Only libpq's import slots are redirected, so ::recv here still reaches the C library and does
  // not call back into this function.
  if (meter == nullptr || !meter->counts(socket)) return ::recv(socket, buffer, length, flags);
  return meter->receive(socket, buffer, length, flags);
}

#if defined(__x86_64__)
// A library may reach recv through a PLT jump slot or through a plain GOT entry, depending on how
// it was built, so both relocation types are matched.
constexpr std::uint32_t kJumpSlot = R_X86_64_JUMP_SLOT;
constexpr std::uint32_t kGlobalData = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr std::uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT;
constexpr std::uint32_t kGlobalData = R_AARCH64_GLOB_DAT;
#endif

struct Imports {
  bool found = false;  // libpq's object was seen
  bool patched = false;
};

#if defined(__x86_64__) || defined(__aarch64__)

// The dynamic section's addresses: glibc has already added the load address to them, other
// loaders leave them as offsets.
ElfW(Addr) absolute(ElfW(Addr) value, ElfW(Addr) base) {
  // An address inside the object cannot lie below its load base, so a smaller value must be an
  // offset. With base 0x7f0000000000, 0x3a8 becomes 0x7f00000003a8, while 0x7f00000003a8 is
  // returned as it is.
  return value < base ? value + base : value;
}

// Points the slots of `rela` entries that import recv at metered_recv. The slots of a
// library linked with full RELRO are read-only once loaded; they are made writable for the
// store and read-only again.
bool patch_relocations(const ElfW(Rela) * rela, std::size_t bytes, const ElfW(Sym) * symbols,
                       const char* names, ElfW(Addr) base, ElfW(Addr) relro_start,
                       ElfW(Addr) relro_end) {
  bool patched = false;
  const long page = ::sysconf(_SC_PAGESIZE);
  for (std::size_t i = 0; i < bytes / sizeof(ElfW(Rela)); ++i) {
    const std::uint32_t type = ELF64_R_TYPE(rela[i].r_info);
    if (type != kJumpSlot && type != kGlobalData) continue;
    const ElfW(Sym)& symbol = symbols[ELF64_R_SYM(rela[i].r_info)];
    if (std::strcmp(names + symbol.st_name, "recv") != 0) continue;
    const ElfW(Addr) slot = base + rela[i].r_offset;
    // mprotect needs a page-aligned start: with 4096-byte pages, slot 0x5018 gives 0x5000.
    void* start = reinterpret_cast<void*>(slot & ~static_cast<ElfW(Addr)>(page - 1));
    // Slots outside the RELRO range are already writable and must stay so: making their page
    // read-only afterwards would crash later writes to it, such as lazy binding.
    const bool read_only = slot >= relro_start && slot < relro_end;
    if (read_only && ::mprotect(start, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE) != 0)
      continue;
    // Other threads may be calling through this slot at the same moment; an atomic store lets them
    // see either the old pointer or the new one, never a mix.
    __atomic_store_n(reinterpret_cast<void**>(slot), reinterpret_cast<void*>(&metered_recv),
                     __ATOMIC_RELEASE);
    if (read_only) ::mprotect(start, static_cast<std::size_t>(page), PROT_READ);
    patched = true;
  }
  return patched;
}

// Called by dl_iterate_phdr for each loaded object; returning 0 continues the walk. Objects are
// matched by base name, so a path ending in /libpq.so.5 qualifies. A libpq linked statically into
// the program has no such object and is not patched.
int patch_object(dl_phdr_info* info, size_t, void* data) {
  auto* imports = static_cast<Imports*>(data);
  std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  if (!name.starts_with("libpq.so")) return 0;
  imports->found = true;
  const ElfW(Addr) base = info->dlpi_addr;
  const ElfW(Dyn)* dynamic = nullptr;
  ElfW(Addr) relro_start = 0, relro_end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type == PT_DYNAMIC)
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(base + header.p_vaddr);
    if (header.p_type == PT_GNU_RELRO) {
      // The loader makes read-only only the whole pages of the segment: a last page it shares
      // with writable data stays writable.
      const ElfW(Addr) page = static_cast<ElfW(Addr)>(::sysconf(_SC_PAGESIZE));
      relro_start = (base + header.p_vaddr) & ~(page - 1);
      relro_end = (base + header.p_vaddr + header.p_memsz) & ~(page - 1);
    }
  }
  if (dynamic == nullptr) return 0;
  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  const ElfW(Rela)* plt = nullptr;
  const ElfW(Rela)* data_relocations = nullptr;
  std::size_t plt_bytes = 0, data_bytes = 0;
  bool plt_rela = false;
  // Dynamic entries come in no guaranteed order, so all tables and sizes are collected before any
  // is used.
  for (const ElfW(Dyn)* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
    const ElfW(Addr) value = entry->d_un.d_ptr;
    switch (entry->d_tag) {
      case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(absolute(value, base)); break;
      case DT_STRTAB: names = reinterpret_cast<const char*>(absolute(value, base)); break;
      case DT_JMPREL: plt = reinterpret_cast<const ElfW(Rela)*>(absolute(value, base)); break;
      case DT_PLTRELSZ: plt_bytes = entry->d_un.d_val; break;
      case DT_PLTREL: plt_rela = entry->d_un.d_val == DT_RELA; break;
      case DT_RELA:
        data_relocations = reinterpret_cast<const ElfW(Rela)*>(absolute(value, base));
        break;
      case DT_RELASZ: data_bytes = entry->d_un.d_val; break;
      default: break;
    }
  }
  if (symbols == nullptr || names == nullptr) return 0;
  // PLT relocations may be in REL or RELA format, with different entry sizes; walking a REL table
  // as RELA would misread it, hence the plt_rela test.
  if (plt != nullptr && plt_rela &&
      patch_relocations(plt, plt_bytes, symbols, names, base, relro_start, relro_end))
    imports->patched = true;
  if (data_relocations != nullptr &&
      patch_relocations(data_relocations, data_bytes, symbols, names, base, relro_start, relro_end))
    imports->patched = true;
  return 0;
}

#endif

bool install_hook() {
  Imports imports;
#if defined(__x86_64__) || defined(__aarch64__)
  ::dl_iterate_phdr(patch_object, &imports);
#endif
  return imports.patched;
}

// Concurrent first callers wait until the patching is done. The outcome is kept for the life of
// the process, so a failed attempt is not repeated, even if libpq is loaded later.
bool hook_installed() {
  static std::once_flag once;
  static std::atomic<bool> installed{false};
  std::call_once(once, [] { installed = install_hook(); });
  return installed.load();
}

// Null for a connection without TLS, which callers take to mean that no decrypted bytes can be
// pending.
SSL* ssl_of(PGconn* conn) {
  return conn == nullptr ? nullptr : static_cast<SSL*>(PQsslStruct(conn, "OpenSSL"));
}

}  // namespace

bool libpq_reads_metered() {
  return hook_installed();
}

// outer_ takes the previous meter in the initializer list, before the body replaces t_meter. If
// the hook could not be installed the meter still works, but its counts stay at zero.
ReadMeter::ReadMeter(PGconn* conn, std::uint64_t limit)
    : conn_(conn), limit_(limit), outer_(t_meter) {
  (void)hook_installed();
  t_meter = this;
}

// Meters of one thread must be destroyed in reverse order of creation, or t_meter would be left
// pointing at a dead one.
ReadMeter::~ReadMeter() {
  t_meter = outer_;
}

// Moves the mark instead of zeroing read_, so total() keeps the full sum. held_back_ must be
// cleared as well, or over() would stay true.
void ReadMeter::mark() {
  mark_ = read_;
  held_back_ = false;
}

void ReadMeter::mark(std::uint64_t limit) {
  mark();
  limit_ = limit;
}

// The socket is asked for on each call because libpq can change it while connecting. The test for
// a negative value keeps an invalid descriptor from matching the -1 of a connection without a
// socket.
bool ReadMeter::counts(int socket) const {
  return conn_ != nullptr && socket >= 0 && socket == PQsocket(conn_);
}

long ReadMeter::receive(int socket, void* buffer, unsigned long length, int flags) {
  // One byte past the limit may come in, so that being over it shows.
  const std::uint64_t allowed = mark_ + limit_ + 1;
  // With mark_ 1000 and limit_ 500, allowed is 1501. After 1400 bytes in total, room is 101, so a
  // request for 8192 bytes gets at most 101; at 1501 since_mark() is 501 and over() is true.
  const std::uint64_t room = allowed > read_ ? allowed - read_ : 0;
  if (room == 0) {
    // As a socket with nothing to read: libpq waits, and the reader sees the meter over.
    held_back_ = true;
    errno = EAGAIN;
    return -1;
  }
  ssize_t got = ::recv(socket, buffer, std::min<std::uint64_t>(length, room), flags);
  // Peeked bytes stay in the kernel and will be read again, so counting them here would count them
  // twice. End of stream (0) and errors (-1) pass through uncounted.
  if (got > 0 && (flags & MSG_PEEK) == 0) read_ += static_cast<std::uint64_t>(got);
  return got;
}

Readiness wait_readable(PGconn* conn, int wake_fd,
                        std::optional<std::chrono::steady_clock::time_point> until) {
  SSL* ssl = ssl_of(conn);
  // Bytes already decrypted inside OpenSSL do not make the socket readable, so polling first could
  // sleep while data is at hand.
  if (ssl != nullptr && SSL_pending(ssl) > 0) return Readiness::Readable;
  int socket = PQsocket(conn);
  if (socket < 0) return Readiness::Failed;
  for (;;) {
    int timeout = -1;
    if (until) {
      // Recomputed on each round, so an interrupted poll does not extend the deadline. Rounding up
      // turns 0.4 ms left into 1 ms; rounding down would give 0 and report the timeout early.
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Readiness::TimedOut;
      timeout = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }
    pollfd ready[2] = {{socket, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int result = ::poll(ready, wake_fd >= 0 ? 2 : 1, timeout);
    if (result < 0) {
      if (errno == EINTR) continue;
      return Readiness::Failed;
    }
    if (result == 0) continue;  // the deadline is checked above
    // Any event counts, including hang-up and error, so that the following read by libpq meets the
    // failure. The socket is tested before the wake, so data wins when both are ready.
    if (ready[0].revents != 0) return Readiness::Readable;
    if (wake_fd >= 0 && ready[1].revents != 0) return Readiness::Woken;
  }
}

}  // namespace tavolk::postgres
