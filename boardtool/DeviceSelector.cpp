#include "DeviceSelector.h"

#include "ui_DeviceSelector.h"

#include <QMessageBox>
#include <QPushButton>

#include <stdexcept>

namespace {

// Hexadecimal text as a 16-bit id; anything else is refused with the given text.
uint16_t parseId(const QString& text, const char* failure)
{
    bool ok = false;
    const int value = text.toInt(&ok, 16);
    if (!ok || static_cast<unsigned>(value) > 0xFFFF)
        throw std::runtime_error(failure);
    return static_cast<uint16_t>(value);
}

}  // namespace

DeviceSelector::DeviceSelector(QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui_DeviceSelector>())
{
    ui->setupUi(this);
    connect(ui->btnRescan, &QPushButton::clicked, this, [this] { rescan(); });
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    rescan();
}

// Members go in reverse order: the form, then the chosen board, then the list, whose boards that
// nobody took close with their last reference.
DeviceSelector::~DeviceSelector() = default;

void DeviceSelector::rescan()
{
    ui->listDevices->clear();
    devices.clear();
    selected.reset();
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    try {
        const uint16_t vid = parseId(ui->txtVID->text(), "Invalid VID.");
        const uint16_t pid = parseId(ui->txtPID->text(), "Invalid PID.");
        QStringList rows;
        for (const orvex::DeviceEntry& entry : orvex::enumerate(vid, pid)) {
            devices.push_back(entry.openShared(true));
            const orvex::DeviceInfo info = devices.back()->info();
            const std::string userId = info.getUserId();
            const std::string serial = info.getSerialNumber();
            // Both slots in one step: a board's text may itself hold "%2".
            rows << tr("Serial: %1 - (UserId: %2)")
                        .arg(QString::fromStdString(serial), QString::fromStdString(userId));
        }
        ui->listDevices->addItems(rows);
    } catch (const std::exception& failure) {
        QMessageBox::critical(this, tr("Error"), QString::fromUtf8(failure.what()), QMessageBox::Ok,
                              QMessageBox::NoButton);
    }
}

void DeviceSelector::on_listDevices_itemSelectionChanged()
{
    const int row = ui->listDevices->currentRow();
    selected = row < 0 ? nullptr : devices[static_cast<std::size_t>(row)];
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(selected != nullptr);
}

void DeviceSelector::on_listDevices_doubleClicked(QModelIndex)
{
    const int row = ui->listDevices->currentRow();
    if (row < 0)
        return;
    selected = devices[static_cast<std::size_t>(row)];
    accept();
}
