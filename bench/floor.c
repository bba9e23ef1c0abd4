// The floor of a warm "events": what any tool that trusts no cache blindly
// must do at least, list the collection and ask the file system about each
// item once. Its time is the goal's measure, not a tool of its own.
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fputs("usage: calendar_floor COLLECTION\n", stderr);
        return 2;
    }
    DIR* dir = opendir(argv[1]);
    if (!dir) {
        perror(argv[1]);
        return 1;
    }
    long items = 0, bytes = 0;
    for (struct dirent* e; (e = readdir(dir));) {
        size_t n = strlen(e->d_name);
        if (n < 5 || strcmp(e->d_name + n - 4, ".ics") != 0) continue;
        struct stat st;
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            ++items;
            bytes += st.st_size;
        }
    }
    closedir(dir);
    printf("%ld items, %ld bytes\n", items, bytes);
    return 0;
}
