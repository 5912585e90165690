// What the window design needs beyond what the .ui file can hold.
#pragma once

class QComboBox;
class QWidget;

// The design's fonts are given in points at 96 pixels per inch; asking for the
// same pixel heights keeps the text fitting its fixed-size controls on screens
// of any density. Where "MS Sans Serif" is missing a common sans-serif stands
// in, narrowed to about its widths.
void UseDesignFontHeights(QWidget* Window);

// Gives every entry of the box's drop-down list the same height.
void SetListItemHeight(QComboBox* Box, int Height);
