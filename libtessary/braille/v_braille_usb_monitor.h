#pragma once

#include <QObject>

// Reports supported USB braille displays as they come and go. Until the udev
// monitor is built it reports none.
class VBrailleUsbMonitor : public QObject
{
    Q_OBJECT
public:
    explicit VBrailleUsbMonitor(QObject* parent);

    void start();

signals:
    void brailleDisplayConnected(QString driverName, QString devicePath);
    void brailleDisplayRemoved(QString devicePath);
};
