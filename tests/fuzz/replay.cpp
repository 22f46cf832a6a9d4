// Runs fuzz inputs (files, or every file in the directories named) through
// a fuzz target once each, in the normal builds: the committed seed corpus
// and the reproducers of every fault the fuzzers found. Each input runs in a
// child process of its own, since the program's end (a fatal error, the end
// of typed input) ends the process there; the input passes when the child
// ends normally, with the status of the program's own ends (0, or 2 for a
// fatal error), within a minute. A crash, a sanitizer's report or a hang
// fails it.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

constexpr unsigned time_limit_seconds = 60;

void collect(const std::string &path, std::vector<std::string> &files)
{
    if (DIR *dir = opendir(path.c_str())) {
        std::vector<std::string> names;
        while (dirent *entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name[0] != '.')
                names.push_back(name);
        }
        closedir(dir);
        std::sort(names.begin(), names.end());
        for (const std::string &name : names)
            collect(path + "/" + name, files);
        return;
    }
    files.push_back(path);
}

bool run_one(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot be read\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return false;
    }
    if (child == 0) {
        alarm(time_limit_seconds);
        LLVMFuzzerTestOneInput(data.data(), data.size());
        std::exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2))
        return true;
    if (WIFSIGNALED(status))
        std::fprintf(stderr, "%s: ended by signal %d%s\n", path.c_str(), WTERMSIG(status),
                     WTERMSIG(status) == SIGALRM ? " (did not end within the time limit)" : "");
    else
        std::fprintf(stderr, "%s: ended with status %d\n", path.c_str(), WEXITSTATUS(status));
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++)
        collect(argv[i], files);
    if (files.empty()) {
        std::fprintf(stderr, "%s: no inputs\n", argv[0]);
        return 1;
    }
    int failed = 0;
    for (const std::string &file : files)
        failed += run_one(file) ? 0 : 1;
    std::printf("%zu inputs, %d failed\n", files.size(), failed);
    return failed ? 1 : 0;
}
