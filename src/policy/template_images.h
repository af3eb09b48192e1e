#pragma once
// The images and the empty Flash movie served as built-in templates
// (template_images.cpp, written by scripts/template-images). Constant data.

extern const unsigned char TEMPLATE_TINYGIF[43];
extern const unsigned char TEMPLATE_LOGO1[4554];
extern const unsigned char TEMPLATE_LOGO[2768];
extern const unsigned char TEMPLATE_CHECKEREDGIF[64];
extern const unsigned char TEMPLATE_TINYSWF[327];
extern const unsigned char TEMPLATE_UPARROW[96];
extern const unsigned char TEMPLATE_DOWNARROW[97];
