// designgen OUTDIR: writes the test designs flash_loader.bin and orvex_exdes_top.bin.
#include "DesignImage.h"
#include "Designs.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

bool writeDesign(const std::filesystem::path& file, uint32_t designWord)
{
    // The image is built from the design word at the fixed bitstream size and replaces any
    // existing file.
    std::vector<uint8_t> image = simhost::makeDesignImage(designWord, simhost::designs::bitstreamSize);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    // The stream's failure state sticks, so this is false when the open, the write or the flush
    // failed.
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: designgen OUTDIR\n");
        return 2;
    }
    std::filesystem::path folder = argv[1];
    std::error_code error;
    // A failure to create the folder is not reported here; it surfaces as writeDesign failing and
    // exit status 1.
    std::filesystem::create_directories(folder, error);
    if (!writeDesign(folder / "flash_loader.bin", simhost::designs::flashLoaderWord) ||
        !writeDesign(folder / "orvex_exdes_top.bin", simhost::designs::exampleDesignWord)) {
        std::fprintf(stderr, "designgen: cannot write into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
