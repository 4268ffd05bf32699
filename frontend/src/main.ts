import { createPage } from './page'
import './ui/base.css'

createPage().mount('#app')
