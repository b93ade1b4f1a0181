#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace bmpdpi::cli::test {

// The standard streams a started program gets, as posix_spawn file actions owned by this object.
class SpawnActions {
  public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    SpawnActions& Close(int stream) {
        ::posix_spawn_file_actions_addclose(&actions_, stream);
        return *this;
    }
    SpawnActions& Open(int stream, const char* path, int flags) {
        ::posix_spawn_file_actions_addopen(&actions_, stream, path, flags, 0);
        return *this;
    }
    SpawnActions& Duplicate(int fd, int stream) {
        ::posix_spawn_file_actions_adddup2(&actions_, fd, stream);
        return *this;
    }
    const posix_spawn_file_actions_t* Get() const { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_{};
};

// Starts words[0] with words as its arguments and this process's environment; the process id,
// or -1 when it could not be started.
inline pid_t Spawn(std::vector<std::string> words, const SpawnActions& actions) {
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], actions.Get(), nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    return pid;
}

// The command with arguments after its name.
inline std::vector<std::string> CommandWords(const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {BMPDPI_CLI_EXECUTABLE};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
}

}  // namespace bmpdpi::cli::test
