#include "StateStore.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace simhost {

namespace {

constexpr char flashMagic[8] = {'O', 'X', 'F', 'L', 'A', 'S', 'H', '1'};

// Writes through a temporary file so that a crash never leaves half a state file.
void writeFile(const std::string& path, const std::string& bytes)
{
    std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush())
            throw std::runtime_error("cannot write " + temporary);
    }
    std::filesystem::rename(temporary, path);
}

std::optional<std::string> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

StateStore::StateStore(std::string folderPath) : folder(std::move(folderPath))
{
    std::filesystem::create_directories(folder);
}

std::string StateStore::fileStem(const std::string& serial)
{
    std::string stem = serial;
    for (char& c : stem) {
        bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-';
        if (!safe)
            c = '_';
    }
    return stem;
}

std::string StateStore::path(const std::string& serial, const char* suffix) const
{
    return folder + "/" + fileStem(serial) + suffix;
}

std::optional<InfoMemory> StateStore::loadInfo(const std::string& serial) const
{
    auto bytes = readFile(path(serial, ".info"));
    if (!bytes || bytes->size() != infoMemorySize)
        return std::nullopt;
    InfoMemory info;
    std::copy(bytes->begin(), bytes->end(), info.begin());
    return info;
}

void StateStore::saveInfo(const std::string& serial, const InfoMemory& info) const
{
    writeFile(path(serial, ".info"), std::string(info.begin(), info.end()));
}

PagedMemory StateStore::loadFlash(const std::string& serial) const
{
    PagedMemory flash(Flash::size, 0xFF);
    auto bytes = readFile(path(serial, ".flash"));
    if (!bytes || bytes->compare(0, sizeof(flashMagic), flashMagic, sizeof(flashMagic)) != 0)
        return flash;
    std::size_t at = sizeof(flashMagic);
    while (at + 4 + PagedMemory::pageSize <= bytes->size()) {
        uint32_t page;
        bytes->copy(reinterpret_cast<char*>(&page), 4, at);
        if (page < flash.pageCount())
            flash.setPage(page, reinterpret_cast<const uint8_t*>(bytes->data() + at + 4));
        at += 4 + PagedMemory::pageSize;
    }
    return flash;
}

void StateStore::saveFlash(const std::string& serial, const PagedMemory& flash) const
{
    if (!flash.touched())
        return;
    std::string bytes(flashMagic, sizeof(flashMagic));
    for (uint32_t page = 0; page < flash.pageCount(); ++page) {
        const uint8_t* data = flash.pageData(page);
        if (!data)
            continue;
        bytes.append(reinterpret_cast<const char*>(&page), 4);
        bytes.append(reinterpret_cast<const char*>(data), PagedMemory::pageSize);
    }
    writeFile(path(serial, ".flash"), bytes);
}

}  // namespace simhost
