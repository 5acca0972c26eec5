// Writes a card description table of many distinct ids that still fits the size a card table may
// have: the input that once took minutes to load. Made at build time instead of committed.
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f)
        return 1;
    for (int id = 0; id < 600000; ++id)
        std::fprintf(f, "%d\n", id);
    return std::fclose(f) == 0 ? 0 : 1;
}
