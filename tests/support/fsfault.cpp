// A file-system fault layer for tests, loaded with LD_PRELOAD: it counts the
// process's calls that open, write, sync, rename and link files, and makes
// the Nth of them fail with a chosen errno, as a full disk, an I/O error or
// a file system that refuses a name would.
//
// The C library's own stdio and mkostemp reach the system without passing
// through any symbol a preloaded object could take over, so the layer works
// one step lower: a seccomp filter sends those system calls to a SIGSYS
// handler, which counts each, fails the chosen one and makes the others
// itself with a mark in an unused argument that the filter lets through.
//
// Environment:
//   FSFAULT_AT       the number of the counted call that fails (none: count only)
//   FSFAULT_ERRNO    the errno it fails with (a number; EIO by default)
//   FSFAULT_CALLS    the kinds counted, comma-separated, of open, write,
//                    fsync, rename and link (all by default)
//   FSFAULT_DIR      opens count when their name is relative or begins with
//                    this (relative names only when unset); writes and syncs
//                    count on descriptors above 2, renames and links always
//   FSFAULT_NO_TMPFILE  set: every open with O_TMPFILE fails with EOPNOTSUPP,
//                    uncounted, as on a file system without unnamed files
//   FSFAULT_LOG      a file that gets one line per counted call, "N kind"
//                    with the name for an open, and "!" before the one failed
//
// Linux on x86-64 only; the test that uses it is built there alone.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned long mark = 0x5FA17ED5u;

long raw_syscall(long nr, long a, long b, long c, long d, long e) {
    long result;
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    register long r9 asm("r9") = static_cast<long>(mark);
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                 : "rcx", "r11", "memory");
    return result;
}

enum Kind { kind_open, kind_write, kind_fsync, kind_rename, kind_link, kind_count };
const char *const kind_names[kind_count] = {"open", "write", "fsync", "rename", "link"};

struct Settings {
    long fail_at = 0;
    long error = EIO;
    bool counted[kind_count] = {true, true, true, true, true};
    const char *dir = nullptr;
    size_t dir_length = 0;
    bool no_tmpfile = false;
    const char *log = nullptr;
};

Settings settings;
long calls = 0;

size_t length_of(const char *s) {
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

// Appends to the log without the C library: the handler may have
// interrupted it anywhere.
void log_call(long number, Kind kind, bool failed, const char *name) {
    if (!settings.log)
        return;
    char line[512];
    size_t n = 0;
    auto add = [&](const char *s) {
        while (*s && n < sizeof line - 2)
            line[n++] = *s++;
    };
    if (failed)
        add("! ");
    char digits[24];
    int d = 0;
    do {
        digits[d++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number);
    while (d)
        line[n++] = digits[--d];
    add(" ");
    add(kind_names[kind]);
    if (name) {
        add(" ");
        add(name);
    }
    line[n++] = '\n';
    long fd = raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(settings.log),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644, 0);
    if (fd < 0)
        return;
    raw_syscall(SYS_write, fd, reinterpret_cast<long>(line), static_cast<long>(n), 0, 0);
    raw_syscall(SYS_close, fd, 0, 0, 0, 0);
}

bool counted_name(const char *name) {
    if (!name)
        return false;
    if (name[0] != '/')
        return true;
    return settings.dir && strncmp(name, settings.dir, settings.dir_length) == 0;
}

void on_sigsys(int, siginfo_t *info, void *context) {
    int saved_errno = errno;
    greg_t *regs = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
    long nr = info->si_syscall;
    long a = regs[REG_RDI], b = regs[REG_RSI], c = regs[REG_RDX], d = regs[REG_R10], e = regs[REG_R8];
    Kind kind = kind_count;
    const char *name = nullptr;
    bool counts = false;
    long flags = -1;
    switch (nr) {
    case SYS_open:
        kind = kind_open, name = reinterpret_cast<const char *>(a), flags = b;
        counts = counted_name(name);
        break;
    case SYS_creat:
        kind = kind_open, name = reinterpret_cast<const char *>(a);
        counts = counted_name(name);
        break;
    case SYS_openat:
        kind = kind_open, name = reinterpret_cast<const char *>(b), flags = c;
        counts = counted_name(name);
        break;
    case SYS_write:
    case SYS_writev:
    case SYS_pwrite64:
    case SYS_pwritev:
        kind = kind_write, counts = a > 2;
        break;
    case SYS_fsync:
    case SYS_fdatasync:
        kind = kind_fsync, counts = a > 2;
        break;
    case SYS_rename:
    case SYS_renameat:
    case SYS_renameat2:
        kind = kind_rename, counts = true;
        break;
    case SYS_link:
    case SYS_linkat:
        kind = kind_link, counts = true;
        break;
    default:
        break;
    }
    long result;
    if (settings.no_tmpfile && flags != -1 && (flags & O_TMPFILE) == O_TMPFILE) {
        result = -EOPNOTSUPP;
    } else if (kind != kind_count && counts && settings.counted[kind]) {
        long number = ++calls;
        bool fail = number == settings.fail_at;
        log_call(number, kind, fail, name);
        result = fail ? -settings.error : raw_syscall(nr, a, b, c, d, e);
    } else {
        result = raw_syscall(nr, a, b, c, d, e);
    }
    regs[REG_RAX] = result;
    errno = saved_errno;
}

__attribute__((constructor)) void install() {
    if (const char *at = getenv("FSFAULT_AT"))
        settings.fail_at = strtol(at, nullptr, 10);
    if (const char *error = getenv("FSFAULT_ERRNO"))
        settings.error = strtol(error, nullptr, 10);
    if (const char *kinds = getenv("FSFAULT_CALLS")) {
        for (int k = 0; k < kind_count; k++) {
            size_t n = length_of(kind_names[k]);
            settings.counted[k] = false;
            for (const char *p = kinds; *p;) {
                const char *end = strchr(p, ',');
                size_t len = end ? static_cast<size_t>(end - p) : length_of(p);
                if (len == n && strncmp(p, kind_names[k], n) == 0)
                    settings.counted[k] = true;
                p += len + (end ? 1 : 0);
            }
        }
    }
    if ((settings.dir = getenv("FSFAULT_DIR")))
        settings.dir_length = length_of(settings.dir);
    settings.no_tmpfile = getenv("FSFAULT_NO_TMPFILE") != nullptr;
    settings.log = getenv("FSFAULT_LOG");

    struct sigaction act = {};
    act.sa_sigaction = on_sigsys;
    act.sa_flags = SA_SIGINFO;
    sigemptyset(&act.sa_mask);
    if (sigaction(SIGSYS, &act, nullptr) != 0)
        _exit(125);

    const unsigned trapped[] = {SYS_open,   SYS_creat,  SYS_openat, SYS_write,    SYS_writev,
                                SYS_pwrite64, SYS_pwritev, SYS_fsync, SYS_fdatasync, SYS_rename,
                                SYS_renameat, SYS_renameat2, SYS_link, SYS_linkat};
    constexpr unsigned n = sizeof trapped / sizeof trapped[0];
    // The arch check, the load of the number, one test per call and the
    // allow; then the test of the mark.
    sock_filter program[5 + n + 6];
    unsigned i = 0;
    program[i++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    program[i++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
    program[i++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    program[i++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    for (unsigned k = 0; k < n; k++)
        // To the mark's test, past the remaining tests and the allow.
        program[i++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, trapped[k], static_cast<unsigned char>(n - k), 0);
    program[i++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    program[i++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[5]));
    program[i++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(mark), 0, 2);
    program[i++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[5]) + 4);
    program[i++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0);
    program[i++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP);
    program[i++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    sock_fprog filter = {static_cast<unsigned short>(i), program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
        _exit(125);
}

}  // namespace
