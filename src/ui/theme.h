// The interface theme: the style colour table from one hue and alpha.
#pragma once

// Overwrites the interface library's style colours from one hue and alpha.
void imgui_theme_from_hue(float hue, float alpha);
