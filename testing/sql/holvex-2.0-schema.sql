-- The desktop client's database (holvex-2.0.db) as its schema declares it, for tests.
-- Apply with: sqlite3 holvex-2.0.db < holvex-2.0-schema.sql
-- Foreign keys are declared but, as in the desktop client's use, not switched on.

CREATE TABLE ReleaseKeys (
    [key] TEXT NOT NULL PRIMARY KEY,
    CONSTRAINT CK_ReleaseKeys_key CHECK (trim([key]) <> '' AND [key] LIKE '_%\_%_' ESCAPE '\')
);

CREATE TABLE Products (
    id INTEGER NOT NULL PRIMARY KEY,
    name TEXT NULL,
    parentId INTEGER NULL REFERENCES Products(id) ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT CK_Products_parentId CHECK (id <> parentId)
);

CREATE TABLE ProductSettings (
    gameReleaseKey TEXT NOT NULL PRIMARY KEY
        REFERENCES ReleaseKeys([key]) ON DELETE CASCADE ON UPDATE CASCADE,
    selectedBuildId BIGINT,
    branch TEXT,
    password TEXT,
    autoUpdate BOOLEAN NOT NULL,
    cloudStorage BOOLEAN NOT NULL,
    overlay BOOLEAN NOT NULL,
    desktopShortcut BOOLEAN NOT NULL,
    customLaunchParameters BOOLEAN NOT NULL,
    selectedLaunchParameters INTEGER,
    areModsEnabled BOOLEAN
);

CREATE TABLE Languages (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    code TEXT NOT NULL UNIQUE,
    CONSTRAINT CK_Languages_name CHECK (trim(name) <> ''),
    CONSTRAINT CK_Languages_code CHECK (trim(code) <> '')
);

CREATE TABLE AvailableLanguages (
    id INTEGER PRIMARY KEY NOT NULL,
    productId INTEGER NOT NULL REFERENCES Products(id) ON DELETE CASCADE ON UPDATE CASCADE,
    buildId INT64 NULL,
    languageId INTEGER NOT NULL REFERENCES Languages(id) ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT UK_AvailableLanguages UNIQUE (productId, buildId, languageId)
);

CREATE TABLE InstalledProducts (
    productId INTEGER NOT NULL UNIQUE REFERENCES Products(id) ON DELETE RESTRICT ON UPDATE CASCADE
);

CREATE TABLE InstalledBaseProducts (
    productId INTEGER NOT NULL UNIQUE
        REFERENCES InstalledProducts(productId) ON DELETE CASCADE ON UPDATE CASCADE,
    generation INTEGER NOT NULL,
    languageId INTEGER NOT NULL,
    installationPath TEXT NOT NULL,
    installationId INT64 NOT NULL UNIQUE,
    buildId INT64 NULL,
    branch TEXT NULL,
    installationDate TEXT NULL,
    FOREIGN KEY (productId, buildId, languageId)
        REFERENCES AvailableLanguages(productId, buildId, languageId) ON DELETE RESTRICT ON UPDATE CASCADE
);

CREATE TABLE ImportedLatestBuildIds (
    productId INTEGER NOT NULL UNIQUE
        REFERENCES InstalledBaseProducts(productId) ON DELETE CASCADE ON UPDATE CASCADE,
    buildId INT64 NOT NULL
);

CREATE TABLE ProductConfiguration (
    productId INTEGER NOT NULL UNIQUE REFERENCES Products(id) ON DELETE CASCADE ON UPDATE CASCADE,
    createdAt TEXT NOT NULL
);

CREATE TABLE OverlayConfiguration (
    productId INTEGER NOT NULL UNIQUE
        REFERENCES ProductConfiguration(productId) ON DELETE CASCADE ON UPDATE CASCADE,
    isSupported BOOLEAN NOT NULL,
    injectionMethod TEXT NOT NULL
);

CREATE TABLE InstallationConfiguration (
    productId INTEGER NOT NULL UNIQUE
        REFERENCES ProductConfiguration(productId) ON DELETE CASCADE ON UPDATE CASCADE,
    installDlcsWithBaseGame BOOLEAN NOT NULL
);

CREATE TABLE DlcInstallationConfiguration (
    baseId INTEGER NOT NULL
        REFERENCES InstallationConfiguration(productId) ON DELETE CASCADE ON UPDATE CASCADE,
    dlcId INTEGER NOT NULL UNIQUE REFERENCES Products(id) ON DELETE CASCADE ON UPDATE CASCADE,
    installWithBaseGame BOOLEAN NULL
);

CREATE TABLE CloudSavesConfiguration (
    productId INTEGER NOT NULL UNIQUE
        REFERENCES ProductConfiguration(productId) ON DELETE CASCADE ON UPDATE CASCADE,
    enabled BOOLEAN NOT NULL
);

CREATE TABLE CloudSavesLocations (
    productId INTEGER NOT NULL
        REFERENCES CloudSavesConfiguration(productId) ON DELETE CASCADE ON UPDATE CASCADE,
    location TEXT NOT NULL,
    name TEXT NOT NULL,
    regex TEXT,
    CONSTRAINT UK_CloudSavesLocations UNIQUE (productId, location)
);
