package com.orvik.nusk.pelq.kestrom.appserver;

import com.orvik.nusk.pelq.kestrom.GCCompletion;
import com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster;
import com.orvik.nusk.pelq.kestrom.JvmtiGlobalGCDetector;

import jakarta.servlet.ServletContextEvent;
import jakarta.servlet.ServletContextListener;
import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;

import java.io.IOException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.Consumer;

/**
 * A web application that uses Kestrom as the documentation tells an application server's user:
 * a listener added at start-up and removed at undeployment, followed by
 * GCCompletionBroadcaster.shutdown(); and a servlet whose paths each do one thing and answer one
 * line of text: /await?ms=N, /native, /count, /listen, /shutdown, /view.
 */
public final class Probe extends HttpServlet implements ServletContextListener {

    private static final long serialVersionUID = 1L;
    private static final AtomicLong CALLS = new AtomicLong();
    private static final Consumer<GCCompletion> COUNTER = c -> CALLS.incrementAndGet();

    @Override
    public void contextInitialized(ServletContextEvent event) {
        GCCompletionBroadcaster.get().addCompletionListener(COUNTER);
    }

    @Override
    public void contextDestroyed(ServletContextEvent event) {
        GCCompletionBroadcaster.get().removeCompletionListener(COUNTER);
        GCCompletionBroadcaster.shutdown();
    }

    @Override
    protected void doGet(HttpServletRequest request, HttpServletResponse response)
            throws IOException {
        String what = request.getPathInfo() == null ? "" : request.getPathInfo();
        String answer;
        try {
            answer = answer(what, request);
        } catch (Exception e) {
            answer = "failed " + e;
        }
        response.setContentType("text/plain");
        response.getWriter().println(answer);
    }

    private static String answer(String what, HttpServletRequest request) throws Exception {
        GCCompletionBroadcaster b = GCCompletionBroadcaster.get();
        switch (what) {
            case "/await":
                try {
                    long ms = Long.parseLong(request.getParameter("ms"));
                    return "figure " + b.awaitNext(ms, TimeUnit.MILLISECONDS);
                } catch (TimeoutException e) {
                    return "timeout";
                }
            case "/native":
                int status = JvmtiGlobalGCDetector.init();
                return "native " + status + " " + JvmtiGlobalGCDetector.waitForGCCompletion();
            case "/count":
                return "count " + CALLS.get();
            case "/listen":
                b.addCompletionListener(COUNTER);
                return "listening";
            case "/shutdown":
                GCCompletionBroadcaster.shutdown();
                return "shut down";
            case "/view":
                return "view " + b.registerMBean();
            default:
                return "unknown " + what;
        }
    }
}
