// Headless OpenGL through EGL.
// Implemented: EGL_EXT_platform_device (every listed device in turn, the
// software device last), EGL_MESA_platform_surfaceless as the fallback, core
// profile 4.0 then 3.3, no surface (EGL_KHR_surfaceless_context).
// Issues: a driver that offers neither platform gets no context; the error
// names what was tried.
#include "gl_headless.h"

#include <epoxy/egl.h>

#include <cstring>
#include <vector>

#include "report.h"

// Gets a current OpenGL core context with no surface by trying EGL displays one after another
// until one works. gl_headless_new asks try_devices first and try_surfaceless second; both hand
// their displays to try_display, which initialises one and lets make_context choose the version.
// The struct carries the state between these steps: a failed attempt puts display and context back
// to their empty values before the next one begins. Call gl_headless_delete on the thread where
// the context is current, because eglMakeCurrent releases the context of the calling thread alone.
struct gl_headless
{
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  std::string glsl_version;
  std::string platform;
};

namespace
{

// Matches whole names in a space-separated list. Looking for "EGL_EXT_device" in
// "EGL_EXT_device_base EGL_EXT_device", the first hit is followed by '_' and skipped, and the
// second ends the string and counts. A null list holds nothing; name must not be empty, or the
// scan would not advance.
bool has_extension(const char *list, const char *name)
{
  if (!list)
    return false;
  const size_t n = std::strlen(name);
  for (const char *p = list; (p = std::strstr(p, name)) != nullptr; p += n)
    if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0'))
      return true;
  return false;
}

// Binds desktop OpenGL on an initialised display and makes a core context
// current; false (with the display left initialised) when it cannot.
bool make_context(gl_headless *gl, bool force_330)
{
  if (!has_extension(eglQueryString(gl->display, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context"))
    return false;
  if (!eglBindAPI(EGL_OPENGL_API))
    return false;
  // The surface type is given as 0 because EGL's default asks for window support, which would rule
  // out configs on a display without windows.
  const EGLint config_attributes[] = {
    EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
    EGL_SURFACE_TYPE, 0,
    EGL_NONE,
  };
  EGLConfig config = nullptr;
  EGLint configs = 0;
  // Surfaceless contexts may also be made without a config.
  if (!eglChooseConfig(gl->display, config_attributes, &config, 1, &configs) || configs < 1)
    config = EGL_NO_CONFIG_KHR;
  const int versions[2][2] = { { 4, 0 }, { 3, 3 } };
  // The index also selects the GLSL version below: 0 is 4.0, 1 is 3.3, so force_330 skips the
  // first row.
  for (int i = force_330 ? 1 : 0; i < 2; ++i)
  {
    const EGLint context_attributes[] = {
      EGL_CONTEXT_MAJOR_VERSION, versions[i][0],
      EGL_CONTEXT_MINOR_VERSION, versions[i][1],
      EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
      EGL_CONTEXT_OPENGL_FORWARD_COMPATIBLE, EGL_TRUE,
      EGL_NONE,
    };
    gl->context = eglCreateContext(gl->display, config, EGL_NO_CONTEXT, context_attributes);
    if (gl->context == EGL_NO_CONTEXT)
      continue;
    if (eglMakeCurrent(gl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, gl->context))
    {
      gl->glsl_version = i == 0 ? "#version 400 core" : "#version 330 core";
      return true;
    }
    // Destroyed here because the next round overwrites the handle.
    eglDestroyContext(gl->display, gl->context);
    gl->context = EGL_NO_CONTEXT;
  }
  return false;
}

bool try_display(gl_headless *gl, EGLDisplay display, bool force_330)
{
  if (display == EGL_NO_DISPLAY)
    return false;
  EGLint major = 0, minor = 0;
  if (!eglInitialize(display, &major, &minor))
    return false;
  // Stored before the attempt, since make_context reads the display from gl.
  gl->display = display;
  if (make_context(gl, force_330))
    return true;
  eglTerminate(display);
  gl->display = EGL_NO_DISPLAY;
  return false;
}

bool try_devices(gl_headless *gl, bool force_330)
{
  const char *client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!has_extension(client, "EGL_EXT_platform_device") || !has_extension(client, "EGL_EXT_device_enumeration"))
    return false;
  EGLint count = 0;
  // The first call only asks for the count; the second fills the array and may lower count, so the
  // loop below runs to count.
  if (!eglQueryDevicesEXT(0, nullptr, &count) || count <= 0)
    return false;
  std::vector<EGLDeviceEXT> devices(static_cast<size_t>(count));
  if (!eglQueryDevicesEXT(count, devices.data(), &count))
    return false;
  // A real device before Mesa's software one, which is listed beside it.
  std::vector<EGLDeviceEXT> ordered, software;
  for (EGLint i = 0; i < count; ++i)
  {
    const char *extensions = eglQueryDeviceStringEXT(devices[size_t(i)], EGL_EXTENSIONS);
    (has_extension(extensions, "EGL_MESA_device_software") ? software : ordered).push_back(devices[size_t(i)]);
  }
  // Devices keep their listed order within each group: hardware A, software, hardware B becomes A,
  // B, software.
  ordered.insert(ordered.end(), software.begin(), software.end());
  for (EGLDeviceEXT device : ordered)
    if (try_display(gl, eglGetPlatformDisplayEXT(EGL_PLATFORM_DEVICE_EXT, device, nullptr), force_330))
      return true;
  return false;
}

bool try_surfaceless(gl_headless *gl, bool force_330)
{
  const char *client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!has_extension(client, "EGL_MESA_platform_surfaceless"))
    return false;
  return try_display(gl, eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr),
                     force_330);
}

} // namespace

gl_headless *gl_headless_new(bool force_330, std::string &error)
{
  error.clear();
  gl_headless *gl = new gl_headless;
  if (try_devices(gl, force_330))
    gl->platform = "EGL device";
  else if (try_surfaceless(gl, force_330))
    gl->platform = "EGL surfaceless";
  else
  {
    error = "no OpenGL context could be created without a display (tried: EGL device platform, "
            "EGL surfaceless platform; OpenGL " + std::string(force_330 ? "3.3" : "4.0 and 3.3") + " core)";
    // Failed attempts have already terminated their displays, so only the struct is left to free.
    delete gl;
    return nullptr;
  }
  report(REPORT_GL, REPORT_DEBUG, "headless context through the %s platform, %s", gl->platform.c_str(),
         gl->glsl_version.c_str());
  return gl;
}

void gl_headless_delete(gl_headless *gl)
{
  if (!gl)
    return;
  // The context is released first, because EGL puts off destroying one that is still current.
  eglMakeCurrent(gl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(gl->display, gl->context);
  eglTerminate(gl->display);
  delete gl;
}

std::string gl_headless_get_glsl_version(const gl_headless *gl) { return gl ? gl->glsl_version : std::string(); }
