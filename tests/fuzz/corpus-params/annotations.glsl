uniform float hue; // param 0.0 1.0 = 0.3
uniform vec3 tint; // param colour = 1.0 0.8 0.6
uniform bool glow; // param = true
uniform int n; // param 1 9 = 2
/* uniform vec2 v; // param = 1 2
*/ uniform vec2 w; // param -1 1 = 0, 0.5
vec3 colour() { return tint * hue; }
