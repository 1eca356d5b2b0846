// Runs a fuzz target over files and folders of inputs, so a g++ build replays the corpus.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

// Walks each command-line path depth first and hands the bytes of each file found to the fuzz
// target, all in one process after a single initialise call. Counts of inputs add up on the way
// back to main, while -1 marks a path that could not be opened and ends the run with status 1.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace
{

void replay_file(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
    (void)LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

// Returns how many inputs ran.
int replay(const std::string &path)
{
    struct stat info {
    };
    if (stat(path.c_str(), &info) != 0) {
        fprintf(stderr, "replay: no such input: %s\n", path.c_str());
        return -1;
    }
    if (!S_ISDIR(info.st_mode)) {
        replay_file(path);
        return 1;
    }
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (const dirent *entry = readdir(dir)) {
        // Skips "." and "..", which would send the recursion round in circles, and hidden entries
        // with them.
        if (entry->d_name[0] == '.')
            continue;
        const int n = replay(path + "/" + entry->d_name);
        if (n < 0) {
            // Breaks rather than returns, so that closedir still runs.
            count = -1;
            break;
        }
        count += n;
    }
    closedir(dir);
    return count;
}

} // namespace

int main(int argc, char **argv)
{
    (void)LLVMFuzzerInitialize(&argc, &argv);
    int total = 0;
    for (int i = 1; i < argc; i++) {
        const int n = replay(argv[i]);
        if (n < 0)
            return 1;
        total += n;
    }
    printf("replayed %d inputs\n", total);
    // Zero inputs count as failure, so an empty folder cannot pass for a replayed corpus.
    return total > 0 ? 0 : 1;
}
