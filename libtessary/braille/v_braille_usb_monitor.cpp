#include "braille/v_braille_usb_monitor.h"

VBrailleUsbMonitor::VBrailleUsbMonitor(QObject* parent) : QObject(parent) {}

void VBrailleUsbMonitor::start() {}
