#include "DesignFile.h"

#include <QByteArray>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <utility>

bool DesignFile::load(const QString& fileName)
{
    const std::string path = fileName.toUtf8().toStdString();
    // A folder opens as a stream too, and its end position is no size.
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(path, ignored))
        return false;
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    file.seekg(0, std::ios::beg);
    if (size < 0)
        return false;
    std::vector<char> content(static_cast<std::size_t>(size));
    // A file that shrinks while it is read, or a read error, must not pass for the whole design.
    if (!file.read(content.data(), size) || file.gcount() != size)
        return false;
    bytes = std::move(content);
    return true;
}

void DesignFile::reverseBits()
{
    for (char& byte : bytes)
        byte = static_cast<char>(::reverseBits(static_cast<uint8_t>(byte)));
}

void DesignFile::compress()
{
    QByteArray packed = qCompress(reinterpret_cast<const uchar*>(bytes.data()),
                                  static_cast<int>(bytes.size()), 9);
    // qCompress puts the length first in big-endian order; the compressed design form wants it
    // little-endian.
    std::reverse(packed.begin(), packed.begin() + 4);
    bytes.assign(packed.cbegin(), packed.cend());
}
