#pragma once

// The window is laid out in pixels for a font of ordinary proportions. Where
// the resource bundle carries a font of the program's own (the Windows
// build's, whose machines offer a default family of their own choosing), it
// becomes the application's font, so that the window looks the same on
// every machine; elsewhere the desktop's default stays. Call it once the
// QGuiApplication exists, before the window's documents load.
void useBundledFont();
