package com.orvik.nusk.pelq.kestrom.bench;

/** The start-up runs' program: prints one line and ends. */
public final class Hello {

    private Hello() {
    }

    public static void main(String[] args) {
        System.out.println("hello");
    }
}
