/*
 * Turns an FPGA design file into source text for one of five languages, as a byte array and
 * optionally a function that programs the board with it. onSelectDesign stores the chosen path in
 * designFile and enables Copy and Save. Each press of either button runs generateSource, which
 * reads that file anew through DesignFile, reverses its bits and optionally compresses it. It then
 * walks the chosen language's template lines, keeps those whose When matches the two switches,
 * fills in name and size, and expands the one nullptr line into the hex byte list. Copy puts the
 * result on the clipboard; Save writes it to a file.
 */
#include "DesignConverter.h"

#include "DesignFile.h"
#include "ui_DesignConverter.h"

#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QTextCodec>
#include <QTextStream>

#include <sstream>
#include <vector>

namespace {

// Always lines go out in every case. Generate and NoGenerate follow the generate-function switch.
// GenerateCompressed and GeneratePlain apply only when generating, and are then picked by the
// compress switch.
enum class When { Always, Generate, NoGenerate, GenerateCompressed, GeneratePlain };

// text: "{name}" and "{size}" are filled in; nullptr stands for the byte list.
struct TemplateLine {
    When when;
    const char* text;
};

// filter feeds the save dialog. indent is the count of tabs that starts each byte row. prefix is
// written before every byte value, as Java's "(byte)" cast.
struct Language {
    const char* filter;
    int indent;
    const char* prefix;
    std::vector<TemplateLine> lines;
};

const Language c{"C Files (*.c)", 1, "",
    {{When::Generate, "#include <qor8api.h>"},
     {When::Generate, ""},
     {When::Always, "int {name}Size = {size};"},
     {When::Always, "unsigned char {name}[] = {"},
     {When::Always, nullptr},
     {When::Always, "};"},
     {When::Generate, ""},
     {When::Generate, "DM_RESULT program{name}(DM_DEVICE_HANDLE handle) {"},
     {When::GenerateCompressed, "\treturn DmProgramFpgaFromMemoryZ(handle, {name}, {name}Size);"},
     {When::GeneratePlain, "\treturn DmProgramFpgaFromMemory(handle, {name}, {name}Size);"},
     {When::Generate, "}"}}};

const Language cpp{"C++ Files (*.cpp *.cxx)", 1, "",
    {{When::Generate, "#include <qor8api++.h>"},
     {When::Generate, ""},
     {When::Always, "int {name}Size = {size};"},
     {When::Always, "unsigned char {name}[] = {"},
     {When::Always, nullptr},
     {When::Always, "};"},
     {When::Generate, ""},
     {When::Generate, "void program{name}(qor8api::Device &device) {"},
     {When::GenerateCompressed, "\tdevice.programFpgaFromMemoryZ({name}, {name}Size);"},
     {When::GeneratePlain, "\tdevice.programFpgaFromMemory({name}, {name}Size);"},
     {When::Generate, "}"}}};

// Without a function the array is public as Design; with one it is private as _design and only
// Program uses it.
const Language cs{"C# Files (*.cs)", 3, "",
    {{When::Always, "using System;"},
     {When::Generate, "using qor8api;"},
     {When::Always, ""},
     {When::Always, "namespace {name}"},
     {When::Always, "{"},
     {When::Always, "\tpublic class {name}"},
     {When::Always, "\t{"},
     {When::Generate, "\t\tprivate static readonly byte[] _design = new byte[]"},
     {When::NoGenerate, "\t\tpublic static readonly byte[] Design = new byte[]"},
     {When::Always, "\t\t{"},
     {When::Always, nullptr},
     {When::Always, "\t\t};"},
     {When::Generate, ""},
     {When::Generate, "\t\tpublic static void Program(Device device) {"},
     {When::GenerateCompressed, "\t\t\tdevice.ProgramFpgaFromMemoryZ(_design);"},
     {When::GeneratePlain, "\t\t\tdevice.ProgramFpgaFromMemory(_design);"},
     {When::Generate, "\t\t}"},
     {When::Always, "\t}"},
     {When::Always, "}"}}};

// The single Always "\t}" after the method lines closes whichever method was emitted, program or
// getDesign.
const Language java{"Java Files (*.java)", 2, "(byte)",
    {{When::Always, "package designs;"},
     {When::Always, ""},
     {When::Generate, "import java.io.IOException;"},
     // The family's API library lives under the maker's web domain (the About box's link),
     // reversed as Java packages are named.
     {When::Generate, "import example.drelmo.qor8api.Device;"},
     {When::Generate, ""},
     {When::Always, "public class {name} {"},
     {When::Always, "\tprivate static final byte[] design = new byte[]{"},
     {When::Always, nullptr},
     {When::Always, "\t};"},
     {When::Always, ""},
     {When::Generate, "\tpublic static void program(Device device) throws IOException {"},
     {When::GenerateCompressed, "\t\tdevice.programFpgaFromMemoryZ(design);"},
     {When::GeneratePlain, "\t\tdevice.programFpgaFromMemory(design);"},
     {When::NoGenerate, "\tpublic static final byte[] getDesign() {"},
     {When::NoGenerate, "\t\treturn design;"},
     {When::Always, "\t}"},
     {When::Always, "}"}}};

const Language python{"Python Files (*.py)", 1, "",
    {{When::Generate, "import qor8api, array"},
     {When::NoGenerate, "import array"},
     {When::Always, ""},
     {When::Always, "{name} = array.array('B', ("},
     {When::Always, nullptr},
     {When::Always, "\t))"},
     {When::Generate, ""},
     {When::Generate, "def program{name}(device):"},
     {When::GenerateCompressed, "\tdevice.programFpgaFromMemoryZ({name})"},
     {When::GeneratePlain, "\tdevice.programFpgaFromMemory({name})"},
     {When::Generate, ""}}};

// C++ is the fallback, so it is chosen whenever none of the other four buttons is checked.
const Language& chosenLanguage(const Ui_DesignConverter& ui)
{
    if (ui.rdoC->isChecked())
        return c;
    if (ui.rdoCs->isChecked())
        return cs;
    if (ui.rdoJava->isChecked())
        return java;
    if (ui.rdoPython->isChecked())
        return python;
    return cpp;
}

bool applies(When when, bool generate, bool compressed)
{
    switch (when) {
    case When::Always: return true;
    case When::Generate: return generate;
    case When::NoGenerate: return !generate;
    case When::GenerateCompressed: return generate && compressed;
    case When::GeneratePlain: return generate && !compressed;
    }
    // Reached only for a value outside the five enumerators.
    return false;
}

// One pass over the template text, so a name that itself holds "{size}" stays as typed.
void fillLine(std::ostream& out, const std::string& text, const std::string& name, const std::string& size)
{
    // Example: "int {name}Size = {size};" with name "blink" and size "4112" gives "int blinkSize =
    // 4112;". The output is never scanned again, so a name of "x{size}" comes out as typed.
    static const std::string nameField = "{name}";
    static const std::string sizeField = "{size}";
    for (std::size_t at = 0; at < text.size();) {
        if (text.compare(at, nameField.size(), nameField) == 0) {
            out << name;
            at += nameField.size();
        } else if (text.compare(at, sizeField.size(), sizeField) == 0) {
            out << size;
            at += sizeField.size();
        } else {
            out << text[at++];
        }
    }
    out << '\n';
}

}  // namespace

// The string-based connects resolve the slots by name at run time, so each slot must stay declared
// as a slot in the header.
DesignConverter::DesignConverter(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui_DesignConverter>())
{
    ui->setupUi(this);
    connect(ui->btnLoad, SIGNAL(clicked()), this, SLOT(onSelectDesign()));
    connect(ui->btnCopy, SIGNAL(clicked()), this, SLOT(onCopy()));
    connect(ui->btnSave, SIGNAL(clicked()), this, SLOT(onSave()));
}

DesignConverter::~DesignConverter() = default;

QString DesignConverter::designName() const
{
    // baseName stops at the first dot, so "top.v2.bin" gives "top". With no file chosen the name
    // is empty, and generateSource refuses it.
    return ui->btnUseFileName->isChecked() ? QFileInfo(designFile).baseName() : ui->txtName->text();
}

void DesignConverter::onSelectDesign()
{
    // A cancelled dialog returns an empty path, which disables both buttons again.
    designFile = QFileDialog::getOpenFileName(this, tr("Select FPGA design"), QString(), tr("FPGA files (*.bin)"));
    ui->btnCopy->setEnabled(!designFile.isEmpty());
    ui->btnSave->setEnabled(!designFile.isEmpty());
}

QByteArray DesignConverter::loadDesign()
{
    DesignFile design;
    // A failed load gives an empty array, which generateSource reports as a loading failure.
    if (!design.load(designFile))
        return {};
    // Bits are reversed before compressing, so the compressed form holds the bytes in board order.
    design.reverseBits();
    if (ui->btnCompress->isChecked())
        design.compress();
    return QByteArray(design.bytes.data(), static_cast<int>(design.bytes.size()));
}

// Sixteen values per row, each as "0x" and two lowercase digits, with ", " after every value but
// the last. Example: 17 bytes give a full row of 16 ending in ", ", then a row with one value.
// Empty data gives a row of only the tabs.
void DesignConverter::writeBytes(const QByteArray& data, std::ostream& out, int indent, const std::string& prefix)
{
    static const char digits[] = "0123456789abcdef";
    const std::string tabs(static_cast<std::size_t>(indent), '\t');
    // Whole lines go out at once: a design of megabytes is millions of values.
    std::string line = tabs;
    for (int i = 0; i < data.size(); ++i) {
        const auto byte = static_cast<uint8_t>(data[i]);
        line += prefix;
        line += "0x";
        line += digits[byte >> 4];
        line += digits[byte & 0x0F];
        // Leaving here before the comma keeps the last value free of a trailing ", ".
        if (i == data.size() - 1)
            break;
        line += ", ";
        if (i % 16 == 15) {
            line += '\n';
            out << line;
            line = tabs;
        }
    }
    line += '\n';
    out << line;
}

QString DesignConverter::generateSource()
{
    const QString name = designName();
    // The name is checked before the file is read, so a missing name never costs a load. An empty
    // return tells both callers that generation failed.
    if (name.isEmpty()) {
        QMessageBox::critical(this, tr("Error"), tr("No name defined !"));
        return {};
    }
    const QByteArray data = loadDesign();
    if (data.isEmpty()) {
        QMessageBox::critical(this, tr("Error"), tr("Design loading failed !"));
        return {};
    }

    const Language& language = chosenLanguage(*ui);
    const bool generate = ui->btnGenerateFunction->isChecked();
    const bool compressed = ui->btnCompress->isChecked();
    const std::string nameText = name.toStdString();
    // The count is taken after reversing and compressing, so it matches the byte list written.
    const std::string sizeText = std::to_string(data.size());

    std::ostringstream out;
    for (const TemplateLine& line : language.lines) {
        if (!applies(line.when, generate, compressed))
            continue;
        if (line.text == nullptr)
            writeBytes(data, out, language.indent, language.prefix);
        else
            fillLine(out, line.text, nameText, sizeText);
    }
    return QString::fromStdString(out.str());
}

void DesignConverter::onCopy()
{
    const QString text = generateSource();
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

void DesignConverter::onSave()
{
    const QString text = generateSource();
    if (text.isEmpty())
        return;
    // The dialog proposes the design name without an extension, and filters by the chosen
    // language.
    const QString path = QFileDialog::getSaveFileName(this, tr("Define output file"), designName(),
                                                      QString::fromLatin1(chosenLanguage(*ui).filter));
    if (path.isEmpty())
        return;
    QFile file(path);
    // A file that cannot be opened is not reported.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate))
        return;
    QTextStream stream(&file);
    // The text is written in the locale's encoding, not a fixed one.
    stream.setCodec(QTextCodec::codecForLocale());
    stream << text;
    stream.flush();
}
