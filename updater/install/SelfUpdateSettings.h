#pragma once
// self-update.ini, which both programs share: for each component id the mount point of its last
// installed update ("mount-point-<id>": "channel", "version"), the files it installed
// ("update-files-<id>/files", elements with "path") and the links it made
// ("update-symlinks-<id>/symlinks", elements with "source" and "target"). Arrays have the layout of
// Qt's settings arrays: elements numbered from 1 and a "size" entry.

#include "platform/SelfUpdatePreferences.h"

#include <QSettings>
#include <QString>

#include <memory>
#include <string>
#include <vector>

namespace orv::updater_components {

QString mountPointGroup(const std::string& id);
QString updateFilesGroup(const std::string& id);
QString updateSymlinksGroup(const std::string& id);

/// The settings over the file (INI format, UTF-8).
std::unique_ptr<QSettings> openSelfUpdateSettings(const QString& path);

/// "channel" and "version" of the component's mount point; empty texts when missing.
holvex::preferences::SelfUpdateMountpointSetting readMountPoint(const QSettings& settings, const std::string& id);

/// The "path" of each element of the component's files array, in element order; empty without
/// the array. A "size" larger than the elements present reads only those present.
std::vector<std::string> readUpdateFiles(QSettings& settings, const std::string& id);

/// Each element's "source" with its "target" (the first of equal sources is kept).
holvex::preferences::UpdateSymlinks readUpdateSymlinks(QSettings& settings, const std::string& id);

/// Replaces the component's links group with one element per link, in map order.
void writeUpdateSymlinks(QSettings& settings, const std::string& id, const holvex::preferences::UpdateSymlinks& links);

} // namespace orv::updater_components
