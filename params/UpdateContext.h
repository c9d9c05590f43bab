#pragma once

class HttpServer;
class WaveRenderContext;

// One control request of the web interface, as the parameters' word operations see it.
struct UpdateContext {
    HttpServer* server = nullptr;
    int worker = 0;
    // GuiIndex of the requesting session; 29 for the remote-control session.
    int viewer = 0;
    // The server's render scratch of the wave and MPX pictures (used under its request mutex).
    WaveRenderContext* render = nullptr;
};
