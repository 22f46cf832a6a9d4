// Saved games written afresh: where the new file goes (beside the file that
// the name leads to through its symbolic links), how it is made (without a
// name where the file system allows it, otherwise under a name of its own
// beside the target), how it takes the target's name once every byte is on
// the disk, and the removal of named ones when a signal ends the process.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "glk/library.h"

namespace {

// ---------------------------------------------------------------------------
// Named replacements being written, for the signal handler: it removes them
// and ends the process with the signal as it would have ended without one.
// The slots hold the streams' own copies of the names.

constexpr int pending_slots = 64;
std::atomic<char *> pending_names[pending_slots];
// The process that wrote the names: a forked child leaves them alone.
std::atomic<pid_t> pending_owner{0};

void remove_pending_and_die(int sig) {
    if (getpid() == pending_owner.load()) {
        for (std::atomic<char *> &slot : pending_names) {
            if (char *name = slot.exchange(nullptr))
                unlink(name);
        }
    }
    struct sigaction plain = {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(sig, &plain, nullptr);
    // Blocked while the handler runs: delivered, with its default action,
    // as the handler returns.
    raise(sig);
}

// The handler goes only where the signal still has its default action: a
// signal the process ignores (nohup) or handles itself is left alone.
void watch_signals() {
    static std::atomic<bool> watching{false};
    if (watching.exchange(true))
        return;
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction act = {};
    act.sa_handler = remove_pending_and_die;
    sigemptyset(&act.sa_mask);
    for (int sig : signals)
        sigaddset(&act.sa_mask, sig);
    for (int sig : signals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL)
            sigaction(sig, &act, nullptr);
    }
}

void pending_add(char *name) {
    watch_signals();
    pending_owner.store(getpid());
    for (std::atomic<char *> &slot : pending_names) {
        char *empty = nullptr;
        if (slot.compare_exchange_strong(empty, name))
            return;
    }
    // Every slot taken: this one is still removed when it fails or is
    // closed, only not by a signal.
}

void pending_remove(char *name) {
    for (std::atomic<char *> &slot : pending_names) {
        char *expected = name;
        if (slot.compare_exchange_strong(expected, nullptr))
            return;
    }
}

// ---------------------------------------------------------------------------

// The directory part of a path ("." for a bare name) and the rest.
std::string directory_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The process's file mode creation mask. Where the system tells it (Linux's
// /proc) it is read as it stands; elsewhere it is set and put back, which
// another thread creating a file at that moment could notice.
mode_t creation_mask() {
    if (FILE *status = fopen("/proc/self/status", "r")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && fgets(line, sizeof line, status))
            found = sscanf(line, "Umask: %o", &mask) == 1;
        fclose(status);
        if (found)
            return static_cast<mode_t>(mask);
    }
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The name pattern of a replacement: the target's name, a dot and six
// characters, in the target's directory; a name too long for the directory
// to take so loses characters of its own first.
std::string replacement_pattern(const std::string &target) {
    size_t slash = target.rfind('/');
    std::string head = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    long name_max = pathconf(directory_of(target).c_str(), _PC_NAME_MAX);
    if (name_max < 16)
        name_max = NAME_MAX;
    if (base.size() + 7 > static_cast<size_t>(name_max))
        base.resize(static_cast<size_t>(name_max) - 7);
    return head + base + ".XXXXXX";
}

// The six X's of a pattern made into characters no earlier try gave.
void fill_pattern(char *pattern) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<uint64_t> counter{0};
    uint64_t state = static_cast<uint64_t>(time(nullptr)) ^ (static_cast<uint64_t>(getpid()) << 32) ^
                     (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull) ^ reinterpret_cast<uintptr_t>(pattern);
    char *x = pattern + strlen(pattern) - 6;
    for (int i = 0; i < 6; i++) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        x[i] = letters[(state >> 33) % (sizeof letters - 1)];
    }
}

void proc_fd_path(int fd, char (&path)[40]) { snprintf(path, sizeof path, "/proc/self/fd/%d", fd); }

}  // namespace

// ---------------------------------------------------------------------------

bool follow_links(const char *path, std::string &file) {
    std::string name = path;
    // As many links as the system follows in one name.
    for (int hops = 0; hops < 40; hops++) {
        struct stat info;
        if (lstat(name.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            file = name;
            return true;
        }
        char target[PATH_MAX];
        ssize_t length = readlink(name.c_str(), target, sizeof target - 1);
        if (length <= 0)
            return false;
        target[length] = '\0';
        size_t slash = name.rfind('/');
        if (target[0] == '/' || slash == std::string::npos)
            name = target;
        else
            name = name.substr(0, slash + 1) + target;
    }
    errno = ELOOP;
    return false;
}

SaveTarget save_target(const char *path, std::string &target, mode_t &mode) {
    if (!follow_links(path, target))
        return SaveTarget::refused;
    struct stat info;
    if (lstat(target.c_str(), &info) != 0) {
        // No file yet. Any other answer (a name too long for the system, a
        // directory that is not one) means no file can have that name.
        if (errno != ENOENT)
            return SaveTarget::refused;
        mode = 0666 & ~creation_mask();
        return SaveTarget::replace;
    }
    if (S_ISCHR(info.st_mode))
        return SaveTarget::device;
    // A file that may not be written stays so.
    if (!S_ISREG(info.st_mode) || access(target.c_str(), W_OK) != 0)
        return SaveTarget::refused;
    mode = info.st_mode & 07777;
    return SaveTarget::replace;
}

int open_replacement(const std::string &target, mode_t mode, std::string &temp, bool &unnamed) {
    temp = replacement_pattern(target);
    if (tallow->unnamed_replacements) {
        int fd = open(directory_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd >= 0) {
            // It takes a name through /proc at the end: without /proc, the
            // named kind is made instead.
            char proc[40];
            proc_fd_path(fd, proc);
            if (fchmod(fd, mode) == 0 && access(proc, F_OK) == 0) {
                unnamed = true;
                return fd;
            }
            close(fd);
        }
    }
    unnamed = false;
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fchmod(fd, mode) != 0) {
        int error = errno;
        close(fd);
        unlink(temp.c_str());
        errno = error;
        return -1;
    }
    return fd;
}

void replacement_named(char *temp) { pending_add(temp); }

void replacement_gone(char *temp) { pending_remove(temp); }

int link_replacement(int fd, char *temp) {
    char proc[40];
    proc_fd_path(fd, proc);
    for (int tries = 0; tries < 100; tries++) {
        fill_pattern(temp);
        pending_add(temp);
        if (linkat(AT_FDCWD, proc, AT_FDCWD, temp, AT_SYMLINK_FOLLOW) == 0)
            return 0;
        int error = errno;
        pending_remove(temp);
        if (error != EEXIST)
            return error;
    }
    return EEXIST;
}
