// Lists the attached boards of the typed ids, each opened to show its serial number and user id,
// and hands the chosen one back open; the others close when the dialog goes.
#pragma once

#include "Binding.h"

#include <QDialog>
#include <QModelIndex>

#include <memory>
#include <vector>

class Ui_DeviceSelector;

class DeviceSelector : public QDialog {
    Q_OBJECT

public:
    explicit DeviceSelector(QWidget* parent);
    ~DeviceSelector() override;

    std::shared_ptr<orvex::Device> selectedDevice() const { return selected; }
    void rescan();

private slots:
    void on_listDevices_itemSelectionChanged();
    void on_listDevices_doubleClicked(QModelIndex index);

private:
    std::vector<std::shared_ptr<orvex::Device>> devices;  // element i is row i of listDevices
    std::shared_ptr<orvex::Device> selected;
    std::unique_ptr<Ui_DeviceSelector> ui;
};
