// Turns a design file into C, C++, C#, Java or Python source that embeds it as a byte array, for
// the clipboard or a file.
#pragma once

#include <QByteArray>
#include <QDialog>
#include <QString>

#include <memory>
#include <ostream>
#include <string>

class Ui_DesignConverter;

class DesignConverter : public QDialog {
    Q_OBJECT

public:
    explicit DesignConverter(QWidget* parent);
    ~DesignConverter() override;

    // The bytes the source holds: the file bit-reversed, compressed when asked; empty on failure.
    QByteArray loadDesign();
    // The whole text; empty after a failure that has been shown.
    QString generateSource();
    // Up to 16 values a line, each line indented by indent tabs; ends with a line end.
    static void writeBytes(const QByteArray& data, std::ostream& out, int indent, const std::string& prefix);

private slots:
    void onSelectDesign();
    void onCopy();
    void onSave();

private:
    QString designName() const;

    QString designFile;
    std::unique_ptr<Ui_DesignConverter> ui;
};
