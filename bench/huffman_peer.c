/* huffman_peer compress|decompress: the peer of `fano encode` and `fano
 * decode` as whole processes. It reads all of standard input and writes the
 * result to standard output with read(2) and write(2) in large blocks, as
 * fano does.
 *
 *   compress:   zlib's Huffman-only DEFLATE (Z_HUFFMAN_ONLY), after an
 *               8-byte header holding the plaintext's size;
 *   decompress: libdeflate's decoder, sized by that header. */
#include <libdeflate.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

static unsigned char *read_all(size_t *size) {
    size_t capacity = (size_t)1 << 24, used = 0;
    unsigned char *data = malloc(capacity);
    for (;;) {
        if (capacity - used < capacity / 4) data = realloc(data, capacity *= 2);
        ssize_t got = read(0, data + used, capacity - used);
        if (got < 0) {
            perror("read");
            exit(1);
        }
        if (got == 0) break;
        used += (size_t)got;
    }
    *size = used;
    return data;
}

static void write_all(const unsigned char *data, size_t size) {
    while (size > 0) {
        ssize_t written = write(1, data, size);
        if (written <= 0) {
            perror("write");
            exit(1);
        }
        data += written;
        size -= (size_t)written;
    }
}

static int compress_input(void) {
    size_t size;
    unsigned char *plain = read_all(&size);
    z_stream stream;
    memset(&stream, 0, sizeof stream);
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_HUFFMAN_ONLY) != Z_OK) return 1;
    size_t bound = deflateBound(&stream, size);
    unsigned char *out = malloc(8 + bound);
    uint64_t header = size;
    memcpy(out, &header, 8);
    stream.next_in = plain;
    stream.avail_in = (uInt)size;
    stream.next_out = out + 8;
    stream.avail_out = (uInt)bound;
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) return 1;
    write_all(out, 8 + stream.total_out);
    deflateEnd(&stream);
    return 0;
}

static int decompress_input(void) {
    size_t size;
    unsigned char *compressed = read_all(&size);
    if (size < 8) return 1;
    uint64_t plain_size;
    memcpy(&plain_size, compressed, 8);
    unsigned char *plain = malloc(plain_size + 1);
    struct libdeflate_decompressor *decompressor = libdeflate_alloc_decompressor();
    if (libdeflate_deflate_decompress(decompressor, compressed + 8, size - 8, plain, plain_size,
                                      NULL) != LIBDEFLATE_SUCCESS) {
        return 1;
    }
    write_all(plain, plain_size);
    libdeflate_free_decompressor(decompressor);
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "compress") == 0) return compress_input();
    if (argc == 2 && strcmp(argv[1], "decompress") == 0) return decompress_input();
    fprintf(stderr, "usage: huffman_peer compress|decompress\n");
    return 2;
}
