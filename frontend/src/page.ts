import { createApp, type App as VueApp } from 'vue'
import App from './App.vue'
import { showStartupFailure } from './startupFailure'

/** The page's Vue application with the framework's error handler set. */
export function createPage(): VueApp {
  const app = createApp(App)
  app.config.errorHandler = (error) => showStartupFailure(error)
  return app
}
