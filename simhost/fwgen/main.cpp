// fwgen OUTDIR: writes the example controller firmware images orvex_fw_type1.img (for the default
// device type 1) and orvex_fw_type2.img (for type 2), both firmware 2.0 with a 16 KiB payload.
#include "FirmwareImage.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

bool writeImage(const std::filesystem::path& file, uint32_t deviceType)
{
    simhost::FirmwareImage image;
    image.deviceType = deviceType;
    image.fwMajor = 2;
    image.fwMinor = 0;
    image.payload = simhost::makeFirmwarePayload(16 * 1024, deviceType);
    const std::string bytes = simhost::makeFirmwareImage(image);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fwgen OUTDIR\n");
        return 2;
    }
    std::filesystem::path folder = argv[1];
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (!writeImage(folder / "orvex_fw_type1.img", 1) || !writeImage(folder / "orvex_fw_type2.img", 2)) {
        std::fprintf(stderr, "fwgen: cannot write into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
