-- Rows for the desktop client's database, applied after holvex-2.0-schema.sql.
--
-- Installed base products and what reading them gives:
--   1001  build 5001, English, generation 2, latest build 5005, installed 2021-03-04 05:06:07 UTC,
--         branch "beta"; installed DLCs 2001 and 2002; settings, and a configuration with all
--         three parts (cloud saves with two locations, overlay, installation with two DLC choices,
--         one of them NULL).
--   1002  no build id (matches the language row whose build id is NULL), German, generation 0,
--         no latest build, no date, no branch; no settings; a configuration with only a disabled
--         cloud-saves part that has no locations.
--   1005  build 5007, German through the legacy code "de", generation 1; settings with a NULL
--         branch and mods enabled; no configuration.
--   1003  build 5003 has no AvailableLanguages row: not read.
--   1004  its language row names a language that does not exist: not read.
-- Not listed as DLCs of 1001: 2003 (installed, but its Products row names no parent) and 2004
-- (names 1001 as parent, but not installed).

INSERT INTO Languages (id, name, code) VALUES
    (1, 'English', 'en-US'),
    (2, 'German', 'de-DE'),
    (3, 'German (legacy)', 'de');

INSERT INTO Products (id, name, parentId) VALUES
    (1001, 'Base Game A', NULL),
    (1002, 'Base Game B', NULL),
    (1003, 'Base Game C', NULL),
    (1004, 'Base Game D', NULL),
    (1005, 'Base Game E', NULL),
    (2001, 'DLC One', 1001),
    (2002, 'DLC Two', 1001),
    (2003, 'Loose DLC', NULL),
    (2004, 'DLC Not Installed', 1001);

INSERT INTO AvailableLanguages (id, productId, buildId, languageId) VALUES
    (1, 1001, 5001, 1),
    (2, 1001, 5001, 2),
    (3, 1002, NULL, 2),
    (4, 1003, 5999, 1),
    (5, 1004, 5004, 99),
    (6, 1005, 5007, 3);

INSERT INTO InstalledProducts (productId) VALUES
    (1001), (1002), (1003), (1004), (1005), (2001), (2002), (2003);

INSERT INTO InstalledBaseProducts
    (productId, generation, languageId, installationPath, installationId, buildId, branch, installationDate)
VALUES
    (1001, 2, 1, '/games/Base Game A', 9007199254740993, 5001, 'beta', '2021-03-04 05:06:07'),
    (1002, 0, 2, '/games/Base Game B', 42, NULL, NULL, NULL),
    (1003, 1, 1, '/games/Base Game C', 43, 5003, NULL, NULL),
    (1004, 1, 99, '/games/Base Game D', 44, 5004, NULL, NULL),
    (1005, 1, 3, '/games/Base Game E', 45, 5007, NULL, '2019-12-31 23:59:59');

INSERT INTO ImportedLatestBuildIds (productId, buildId) VALUES (1001, 5005);

INSERT INTO ReleaseKeys ([key]) VALUES ('quv_1001'), ('quv_1005'), ('steam_570');

INSERT INTO ProductSettings
    (gameReleaseKey, selectedBuildId, branch, password, autoUpdate, cloudStorage, overlay, desktopShortcut,
     customLaunchParameters, selectedLaunchParameters, areModsEnabled)
VALUES
    ('quv_1001', 5001, 'beta', 'branch-secret-1', 1, 0, 1, 1, 0, 3, NULL),
    ('quv_1005', NULL, NULL, NULL, 0, 1, 0, 0, 1, NULL, 1);

INSERT INTO ProductConfiguration (productId, createdAt) VALUES
    (1001, '2020-01-02 03:04:05'),
    (1002, '2020-06-07 08:09:10');

INSERT INTO OverlayConfiguration (productId, isSupported, injectionMethod) VALUES (1001, 1, 'default');

INSERT INTO InstallationConfiguration (productId, installDlcsWithBaseGame) VALUES (1001, 0);

INSERT INTO DlcInstallationConfiguration (baseId, dlcId, installWithBaseGame) VALUES
    (1001, 2001, 1),
    (1001, 2002, NULL);

INSERT INTO CloudSavesConfiguration (productId, enabled) VALUES
    (1001, 1),
    (1002, 0);

-- Byte-wise order puts "Saves" before "config".
INSERT INTO CloudSavesLocations (productId, location, name, regex) VALUES
    (1001, 'config', 'Configuration', ''),
    (1001, 'Saves', 'Saved games', '.*\.sav');
