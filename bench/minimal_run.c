/* The least a challenge run can do: read the corpus, write the prompt, read
 * once from standard input, write the flag. No table, no decoding: what is
 * left is process start and the system calls. */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static void copy_file(const char *path, int out) {
    int fd = open(path, O_RDONLY);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) return;
    char *buffer = malloc((size_t)info.st_size + 1);
    ssize_t got = read(fd, buffer, (size_t)info.st_size + 1);
    if (out >= 0 && got > 0) (void)!write(out, buffer, (size_t)got);
    free(buffer);
    close(fd);
}

int main(void) {
    char message[4096];
    copy_file("corpus.txt", -1);
    (void)!write(1, "Say something:\n", 15);
    (void)!read(0, message, sizeof message);
    copy_file("./flag", 1);
    return 0;
}
