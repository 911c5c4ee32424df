/* with_input FILE PROGRAM: runs PROGRAM with FILE on standard input, so that
 * hyperfine can time a run that reads a message without starting a shell. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: with_input FILE PROGRAM [ARGS...]\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0 || dup2(fd, 0) < 0) {
        perror(argv[1]);
        return 2;
    }
    close(fd);
    execv(argv[2], argv + 2);
    perror(argv[2]);
    return 2;
}
